#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "control/LocalHttpRequest.h"

namespace kestova {

// Largest read asked of a connection, and the buffered size at which a
// request that is still incomplete is refused.
inline constexpr std::size_t kLocalHttpMaximumRequestBytes = 65536;

// Turns the bytes received so far into a request. Pure: any input gives one
// of the three results.
LocalHttpParseResult parseLocalHttpRequest(std::span<const std::uint8_t> buffer);

}  // namespace kestova
