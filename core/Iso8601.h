#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestova {

// "2026-12-16T07:04:39.123Z": UTC, milliseconds, truncated not rounded.
std::string formatIso8601Utc(std::chrono::system_clock::time_point time);

// A date and time of day with its offset: "2026-01-01T00:00:00Z",
// "2026-01-01T09:30:00.25+02:00" (a "t", "z" or space in place of "T"/"Z"
// too, as RFC 3339 allows). Absent for anything else, including dates that
// do not exist and offsets beyond a day.
std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text);

}  // namespace kestova
