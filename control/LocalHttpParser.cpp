/*
 * Turns received bytes into a request: it finds the blank line that ends the head, parses the
 * head, then takes as many body bytes as the head announces. An invalid result is final, while an
 * incomplete one means that more bytes may still help. Nothing is remembered between calls, so
 * parseLocalHttpRequest starts at the first byte each time and needs the whole buffer.
 */
#include "control/LocalHttpParser.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "core/Text.h"

namespace kestova {
namespace {

constexpr std::string_view kHeaderTerminator = "\r\n\r\n";

// The lead byte gives the sequence length and the top bits, and each continuation byte adds six
// more. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC. Empty text is valid.
bool isValidUtf8(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // C0 and C1 are left out because they could only encode values below 0x80, so the
            // overlong check further down needs no case for length 2.
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is rejected here, before the loop could read
        // past it.
        if (text.size() - index < length) return false;
        for (std::size_t offset = 1; offset < length; ++offset) {
            const auto continuation = static_cast<unsigned char>(text[index + offset]);
            if ((continuation & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            // ED A0 80, for example, decodes to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
            return false;
        }
        index += length;
    }
    return true;
}

// Empty pieces are kept and the result has at least one piece, even for empty text, so callers may
// use front(). The separator must not be empty, or start would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

std::string asciiUppercase(std::string_view text) {
    std::string result(text);
    for (char& character : result) {
        if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    }
    return result;
}

// An optional sign and decimal digits, nothing else. Unparseable text counts
// as 0. A value beyond the 64-bit range is kept at the range's edge: it can
// never complete, which is what its sender gets told (413).
std::int64_t parseContentLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    bool saturated = false;
    for (char character : text) {
        if (character < '0' || character > '9') return 0;
        const int digit = character - '0';
        // After saturation the loop still runs, so that a later non-digit makes the whole text
        // count as 0.
        if (!saturated) {
            // Tested before multiplying, because signed overflow is undefined. At
            // 922337203685477580 a next digit of 7 still fits and gives the maximum; 8 lowers the
            // bound to 922337203685477579 and saturates.
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                saturated = true;
            } else {
                value = value * 10 + digit;
            }
        }
    }
    if (saturated) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return negative ? -value : value;
}

}  // namespace

LocalHttpHeadParseResult parseLocalHttpHead(std::string_view headerBlock) {
    if (!isValidUtf8(headerBlock)) return LocalHttpInvalid{};

    const auto lines = split(headerBlock, "\r\n");
    if (lines.front().empty()) return LocalHttpInvalid{};

    std::vector<std::string_view> words;
    // Repeated spaces produce empty pieces, which are dropped: "get  /status" yields GET and
    // /status. Words after the second are not examined.
    for (auto word : split(lines.front(), " ")) {
        if (!word.empty()) words.push_back(word);
    }
    if (words.size() < 2) return LocalHttpInvalid{};

    LocalHttpHead head;
    head.request.method = asciiUppercase(words[0]);
    head.request.path = std::string(words[1]);

    for (std::size_t index = 1; index < lines.size(); ++index) {
        const auto line = lines[index];
        const auto colon = line.find(':');
        // A line without a colon is skipped and does not invalidate the request.
        if (line.empty() || colon == std::string_view::npos) continue;
        auto name = asciiLowercase(trimWhitespaceAndNewlines(line.substr(0, colon)));
        head.request.headers[std::move(name)] = std::string(trimWhitespaceAndNewlines(line.substr(colon + 1)));
    }

    if (auto found = head.request.headers.find("content-length"); found != head.request.headers.end()) {
        const auto contentLength = parseContentLength(found->second);
        // Zero, negative and unparseable lengths leave bodyBytes at its default; a negative one
        // would otherwise turn into a huge unsigned number.
        if (contentLength >= 1) head.bodyBytes = static_cast<std::uint64_t>(contentLength);
    }
    return head;
}

// Returns the offset of the first body byte: a terminator at 20 gives 24. A caller resuming a
// search must set from at least three bytes before the new data, or it misses a terminator split
// between two reads.
std::size_t findLocalHttpHeaderEnd(std::span<const std::uint8_t> buffer, std::size_t from) {
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    const auto terminator = bytes.find(kHeaderTerminator, std::min(from, bytes.size()));
    return terminator == std::string_view::npos ? std::string_view::npos : terminator + kHeaderTerminator.size();
}

LocalHttpParseResult parseLocalHttpRequest(std::span<const std::uint8_t> buffer) {
    const auto bodyStart = findLocalHttpHeaderEnd(buffer, 0);
    if (bodyStart == std::string_view::npos) return LocalHttpIncomplete{};

    const std::string_view headerBlock(reinterpret_cast<const char*>(buffer.data()),
                                       bodyStart - kHeaderTerminator.size());
    auto head = parseLocalHttpHead(headerBlock);
    if (std::holds_alternative<LocalHttpInvalid>(head)) return LocalHttpInvalid{};
    auto& [request, bodyBytes] = std::get<LocalHttpHead>(head);
    // Compared as an amount still to arrive, so a huge length cannot wrap.
    if (bodyBytes > buffer.size() - bodyStart) return LocalHttpIncomplete{};
    const auto* body = buffer.data() + bodyStart;
    // The check above guarantees that the bytes are present and that the cast loses nothing. Bytes
    // after the announced body are ignored.
    request.body.assign(body, body + static_cast<std::size_t>(bodyBytes));
    // request is a reference into head, so without std::move the request would be copied, body
    // included.
    return std::move(request);
}

}  // namespace kestova
