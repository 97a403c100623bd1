#pragma once

#include <string>
#include <string_view>

namespace kestova {

// Trims white space and line breaks at both ends: the ASCII ones and the
// Unicode space separators (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

std::string asciiLowercase(std::string_view text);

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace kestova
