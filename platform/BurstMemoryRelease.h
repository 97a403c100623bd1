#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/TaskQueue.h"

namespace kestova {

// Hands the heap's free pages back to the system. glibc keeps freed memory
// in its arenas for reuse, so without this the resident size stays at a
// flood's peak long after the flood has ended.
void releaseFreedMemory();

// Keeps the heap in two glibc arenas instead of one per thread that
// allocates (up to eight per core). The companion's threads are many, mostly
// idle and allocate little; each arena would keep free pages of its own, and
// threads that come and go (one per microphone pipeline) spread allocations
// over ever more of them. Call first thing in main, before any thread starts.
void limitHeapArenas();

// Decides when to release: once a burst of connections has drained. A server
// reports its number of open connections whenever it changes; when the
// number has been at least burstConnections and falls to idleConnections or
// fewer, the release runs after the settle time (so connections that are
// still closing have let go of their memory). Owner's serial queue only.
class BurstMemoryRelease : public std::enable_shared_from_this<BurstMemoryRelease> {
public:
    static constexpr std::size_t kBurstConnections = 8;
    static constexpr std::chrono::seconds kSettleTime{3};

    static std::shared_ptr<BurstMemoryRelease> create(std::shared_ptr<TaskQueue> queue, std::size_t idleConnections,
                                                      std::function<void()> release = releaseFreedMemory);

    void connectionsChanged(std::size_t open);

private:
    BurstMemoryRelease(std::shared_ptr<TaskQueue> queue, std::size_t idleConnections, std::function<void()> release);

    std::shared_ptr<TaskQueue> queue_;
    const std::size_t idleConnections_;
    std::function<void()> release_;
    // Queue only.
    std::size_t peak_ = 0;
    std::size_t open_ = 0;
    bool scheduled_ = false;
};

}  // namespace kestova
