/*
 * Reads uptime from steady_clock, which does not jump when the system time is set, and wall time
 * from system_clock.
 */
#include "core/Clock.h"

#include <thread>

namespace kestova {

std::int64_t SystemClock::uptimeNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::system_clock::time_point SystemClock::wallTime() const {
    return std::chrono::system_clock::now();
}

void SystemClock::sleepFor(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

SystemClock& SystemClock::shared() {
    // Built once on the first call, even when threads race to make it.
    static SystemClock clock;
    return clock;
}

}  // namespace kestova
