/*
 * Converts between 16 raw bytes and the 36-character text form, and draws random identifiers from
 * OpenSSL. Parsing and formatting share one layout, so the dash positions in the text and the byte
 * indexes in format() must agree.
 */
#include "core/Uuid.h"

#include <cstdlib>
#include <openssl/rand.h>

namespace kestova {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

Uuid Uuid::random() {
    Uuid uuid;
    if (RAND_bytes(uuid.bytes_.data(), static_cast<int>(uuid.bytes_.size())) != 1) {
        // Without a working secure random source nothing the companion signs
        // or issues can be trusted.
        std::abort();
    }
    // The high four bits become the version, 4: 0xAB turns into 0x4B.
    uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0f) | 0x40);
    // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
    uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3f) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The exact length keeps text[i + 1] in range, since the last digit pair starts at 34, and
    // yields exactly 16 bytes.
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
        // The digits A and 7 give 10 << 4 | 7, which is 0xA7.
        uuid.bytes_[byteIndex++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::uppercaseString() const {
    return format(bytes_, "0123456789ABCDEF");
}

std::string Uuid::lowercaseString() const {
    return format(bytes_, "0123456789abcdef");
}

}  // namespace kestova
