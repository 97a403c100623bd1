/*
 * Trims UTF-8 text by peeling one white space character at a time off each end, and folds case for
 * ASCII letters alone. The trimmed result is a view into the caller's buffer, which must outlive
 * it.
 */
#include "core/Text.h"

#include <array>

namespace kestova {

namespace {

// Each entry is a whole character of two or three bytes, so a match never removes part of one.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space at the start (or end) of text, 0 if none.
std::size_t leadingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.front())) return 1;
    for (auto space : kUnicodeSpaces) {
        if (text.substr(0, space.size()) == space) return space.size();
    }
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.back())) return 1;
    for (auto space : kUnicodeSpaces) {
        // The size test comes first because the unsigned subtraction would wrap on text shorter
        // than the entry.
        if (text.size() >= space.size() && text.substr(text.size() - space.size()) == space) return space.size();
    }
    return 0;
}

// Independent of the locale; bytes of multi-byte UTF-8 characters pass through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    while (std::size_t length = leadingSpaceLength(text)) text.remove_prefix(length);
    while (std::size_t length = trailingSpaceLength(text)) text.remove_suffix(length);
    // Text of nothing but white space is emptied by the first loop and comes back empty.
    return text;
}

std::string asciiLowercase(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lower(c);
    return result;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace kestova
