#pragma once

#include <chrono>
#include <string>

namespace kestova {

// "2026-12-16T07:04:39.123Z": UTC, milliseconds, truncated not rounded.
std::string formatIso8601Utc(std::chrono::system_clock::time_point time);

}  // namespace kestova
