#pragma once

#include <chrono>
#include <cstdint>

namespace kestova {

// The time source every component takes by injection: monotonic uptime in
// nanoseconds for deadlines and intervals, wall time for token expiry and
// file names. Tests hand in a virtual clock so no test waits real seconds.
class Clock {
public:
    virtual ~Clock() = default;

    virtual std::int64_t uptimeNs() const = 0;
    virtual std::chrono::system_clock::time_point wallTime() const = 0;
    // Blocks the calling thread; a virtual clock advances virtual time instead.
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t uptimeNs() const override;
    std::chrono::system_clock::time_point wallTime() const override;
    void sleepFor(std::chrono::nanoseconds duration) override;

    static SystemClock& shared();
};

}  // namespace kestova
