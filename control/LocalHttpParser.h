#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "control/LocalHttpRequest.h"

namespace kestova {

// Largest read asked of a connection, and the buffered size at which a
// request that is still incomplete is refused.
inline constexpr std::size_t kLocalHttpMaximumRequestBytes = 65536;

// Turns the bytes received so far into a request. Pure: any input gives one
// of the three results.
LocalHttpParseResult parseLocalHttpRequest(std::span<const std::uint8_t> buffer);

// The request line and headers of a request, and the body length they
// announce (0 when Content-Length is missing, unparseable, zero or negative).
struct LocalHttpHead {
    LocalHttpRequest request;  // without its body
    std::uint64_t bodyBytes = 0;
};
using LocalHttpHeadParseResult = std::variant<LocalHttpHead, LocalHttpInvalid>;

// Parses a header block: the bytes before the blank line, which is not
// included.
LocalHttpHeadParseResult parseLocalHttpHead(std::string_view headerBlock);

// Where the body starts: the offset just past the first "\r\n\r\n" that
// begins at or after offset from, or std::string_view::npos when there is none.
std::size_t findLocalHttpHeaderEnd(std::span<const std::uint8_t> buffer, std::size_t from);

}  // namespace kestova
