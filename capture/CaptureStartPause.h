#pragma once

#include <algorithm>
#include <chrono>

#include "core/Clock.h"

namespace kestova {

// Sleeps in slices of at most 100 ms, checking before each slice that the
// start is still wanted, so a stop ends the wait within one slice.
template <class StillWanted>
void pauseWhile(Clock& clock, std::chrono::milliseconds duration, StillWanted stillWanted) {
    constexpr std::chrono::milliseconds kSlice{100};
    auto remaining = duration;
    while (remaining > std::chrono::milliseconds::zero()) {
        if (!stillWanted()) return;
        const auto slice = std::min(remaining, kSlice);
        clock.sleepFor(slice);
        remaining -= slice;
    }
}

}  // namespace kestova
