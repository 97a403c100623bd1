/*
 * Turns PEM text into DER bytes and takes an RSA key out of its PKCS#8 wrapper, so a caller gets
 * the same PKCS#1 form from either kind of key file. Text goes through pemBlockData first; a
 * PKCS#8 block then goes on to rsaPrivateKeyFromPkcs8, which walks the structure with
 * readDerElement and, beneath it, readDerLength. Both readers take the caller's position by
 * reference and move it on, so successive calls read successive elements. No state is kept between
 * calls.
 */
#include "localhost/LocalhostKeyDecoding.h"

#include <array>

namespace kestova::LocalhostKeyDecoding {

namespace {

using Error = LocalhostTlsBootstrapError;
using Kind = Error::Kind;

// 1.2.840.113549.1.1.1
constexpr std::array<std::uint8_t, 9> kRsaEncryptionOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

Error parseError() { return Error::withDetails(Kind::identityMaterialInvalid, "Kestova could not parse its local private key."); }

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xE2 shifted right by 4 is 0xE,
        // so 3 bytes. A continuation byte in lead position, such as 0x80, matches no pattern and
        // gives 0, which is refused below.
        const std::size_t length =
            byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::optional<Bytes> pemBlockData(std::string_view pemText, const std::vector<std::string>& labels) {
    if (!isValidUtf8(pemText)) return std::nullopt;
    std::string text;
    text.reserve(pemText.size());
    for (std::size_t i = 0; i < pemText.size(); ++i) {
        if (pemText[i] == '\r' && i + 1 < pemText.size() && pemText[i + 1] == '\n') continue;
        text += pemText[i];
    }
    for (const auto& label : labels) {
        const std::string begin = "-----BEGIN " + label + "-----";
        const std::string end = "-----END " + label + "-----";
        // The dashes and BEGIN are part of the search text, so the label PRIVATE KEY does not
        // match an RSA PRIVATE KEY header.
        const auto start = text.find(begin);
        if (start == std::string::npos) continue;
        const auto bodyStart = start + begin.size();
        const auto stop = text.find(end, bodyStart);
        if (stop == std::string::npos) continue;
        std::string body;
        for (std::size_t i = bodyStart; i < stop; ++i) {
            if (!isWhitespace(text[i])) body += text[i];
        }
        // A block that is empty or not valid Base64 does not end the search; the next label still
        // gets its turn.
        if (auto bytes = base64Decode(body); bytes && !bytes->empty()) return bytes;
    }
    return std::nullopt;
}

Expected<Bytes, Error> privateKeyData(std::string_view pemFileText) {
    if (auto pkcs1 = pemBlockData(pemFileText, {"RSA PRIVATE KEY"})) return std::move(*pkcs1);
    if (auto pkcs8 = pemBlockData(pemFileText, {"PRIVATE KEY"})) return rsaPrivateKeyFromPkcs8(*pkcs8);
    return Unexpected{Error::withDetails(Kind::identityMaterialInvalid, "Kestova could not decode its local private key.")};
}

Expected<std::size_t, Error> readDerLength(const Bytes& data, std::size_t& position) {
    if (position >= data.size()) return Unexpected{parseError()};
    const std::uint8_t first = data[position++];
    // Below 0x80 the byte is the length itself. Otherwise its low 7 bits count the big-endian
    // length bytes that follow: 82 01 0A gives count 2 and length 266.
    if (first < 0x80) return static_cast<std::size_t>(first);
    const std::size_t count = first & 0x7F;
    // A count of 0 is the indefinite form, which DER forbids; more than 8 bytes would not fit the
    // 64-bit accumulator.
    if (count < 1 || count > 8) return Unexpected{parseError()};
    if (data.size() - position < count) return Unexpected{parseError()};
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[position++];
    return static_cast<std::size_t>(length);
}

Expected<Bytes, Error> readDerElement(std::uint8_t tag, const Bytes& data, std::size_t& position) {
    if (position >= data.size() || data[position] != tag) return Unexpected{parseError()};
    // Works on a copy, so position stays where it was when the element is refused.
    std::size_t cursor = position + 1;
    auto length = readDerLength(data, cursor);
    if (!length) return Unexpected{length.error()};
    // Compared without adding, so a huge length cannot wrap around.
    if (*length > data.size() - cursor) return Unexpected{parseError()};
    Bytes value(data.begin() + static_cast<std::ptrdiff_t>(cursor),
                data.begin() + static_cast<std::ptrdiff_t>(cursor + *length));
    position = cursor + *length;
    return value;
}

Expected<Bytes, Error> rsaPrivateKeyFromPkcs8(const Bytes& der) {
    std::size_t position = 0;
    auto outer = readDerElement(0x30, der, position);
    if (!outer) return Unexpected{outer.error()};
    // The outer sequence must fill the whole input; trailing bytes are refused.
    if (position != der.size()) return Unexpected{parseError()};

    std::size_t inner = 0;
    if (auto version = readDerElement(0x02, *outer, inner); !version) return Unexpected{version.error()};
    auto algorithm = readDerElement(0x30, *outer, inner);
    if (!algorithm) return Unexpected{algorithm.error()};

    std::size_t algorithmPosition = 0;
    auto oid = readDerElement(0x06, *algorithm, algorithmPosition);
    if (!oid) return Unexpected{oid.error()};
    // The four-iterator form also compares lengths, so an identifier that is merely a prefix of
    // the expected one does not match.
    if (!std::equal(oid->begin(), oid->end(), kRsaEncryptionOid.begin(), kRsaEncryptionOid.end())) {
        return Unexpected{Error::withDetails(Kind::identityMaterialInvalid,
                                             "Kestova found an unsupported private key format for its local certificate.")};
    }
    // The algorithm parameters may be left out, but if something follows the identifier it must be
    // a NULL element.
    if (algorithmPosition < algorithm->size()) {
        if (auto null = readDerElement(0x05, *algorithm, algorithmPosition); !null) return Unexpected{null.error()};
    }

    // The octet string's content is the PKCS#1 key. Whatever follows it in the outer sequence,
    // where PKCS#8 allows optional attributes, is left unread.
    return readDerElement(0x04, *outer, inner);
}

}  // namespace kestova::LocalhostKeyDecoding
