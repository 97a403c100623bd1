/*
 * Converts between bytes and base64 text by regrouping 8-bit and 6-bit units. The standard encoder
 * and decoder do the work; the URL-safe pair only translates characters and padding around them,
 * so both forms share the same strict checks. Decoders report bad text as nullopt, while empty
 * text is valid and gives empty bytes.
 */
#include "core/Base64.h"

#include <array>

namespace kestova {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Entries stay -1 for characters outside it, "=" included,
// so the decoder finds bad input with one sign test.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    std::string text;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46, or "TWFu".
        std::uint32_t group = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        text.push_back(kAlphabet[group >> 18 & 63]);
        text.push_back(kAlphabet[group >> 12 & 63]);
        text.push_back(kAlphabet[group >> 6 & 63]);
        text.push_back(kAlphabet[group & 63]);
    }
    // One byte left fills two characters, the second ending in four zero bits: "M" becomes "TQ==".
    if (size - i == 1) {
        std::uint32_t group = data[i] << 16;
        text.push_back(kAlphabet[group >> 18 & 63]);
        text.push_back(kAlphabet[group >> 12 & 63]);
        text.append("==");
    } else if (size - i == 2) {
        std::uint32_t group = data[i] << 16 | data[i + 1] << 8;
        text.push_back(kAlphabet[group >> 18 & 63]);
        text.push_back(kAlphabet[group >> 12 & 63]);
        text.push_back(kAlphabet[group >> 6 & 63]);
        text.push_back('=');
    }
    return text;
}

std::string base64Encode(std::string_view data) {
    return base64Encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // At most two "=" count as padding; any other stays in the data part, where the table refuses
    // it.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    const std::size_t dataLength = text.size() - padding;
    std::uint32_t group = 0;
    // Counts bits not yet written out. It runs 6, 4, 2, 0 over each four characters, so old bits
    // shifted off the top of group were already emitted.
    int bits = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        const std::int8_t value = kDecodeTable[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;
        group = group << 6 | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits & 0xff));
        }
    }
    // Leftover bits must be zero, so that every byte string has one encoding.
    if (bits > 0 && (group & ((1u << bits) - 1)) != 0) return std::nullopt;
    return bytes;
}

std::string base64UrlEncode(const std::uint8_t* data, std::size_t size) {
    std::string text = base64Encode(data, size);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::string base64UrlEncode(std::string_view data) {
    return base64UrlEncode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        // Must come before the mapping, or a "+" made from "-" would be refused too.
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    // A length of 4n + 1 is refused here: "A" was padded to "A===", and the decoder takes only two
    // "=" as padding.
    return base64Decode(standard);
}

}  // namespace kestova
