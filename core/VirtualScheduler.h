#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Scheduler.h"

namespace kestova {

// Virtual time for tests. Every queue it makes is driven by the test thread:
// nothing runs until the test calls runUntilIdle() or advanceBy(), and then
// tasks run in order of their due time (ties in order of posting). A clock
// sleep advances virtual time and runs whatever falls due meanwhile, so code
// that blocks through a 900 ms pause takes no real time.
//
// Serial queues stay serial: while a task of a queue runs, a nested advance
// (a sleep inside that task) leaves the queue's later tasks waiting.
// Threads other than the test thread may post tasks; they run at the next
// advance.
class VirtualScheduler final : public Scheduler {
public:
    VirtualScheduler();
    ~VirtualScheduler() override;

    Clock& clock() override;
    std::shared_ptr<TaskQueue> makeSerialQueue(std::string label) override;
    std::shared_ptr<TaskQueue> makeStrand(std::string label) override { return makeSerialQueue(std::move(label)); }
    std::shared_ptr<TaskQueue> makeAudioStrand(std::string label) override { return makeSerialQueue(std::move(label)); }
    std::shared_ptr<TaskQueue> makeConcurrentQueue(std::string label, std::size_t width) override;
    TaskQueue& globalQueue(QualityOfService quality) override;

    std::int64_t nowNs() const;
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(nowNs()); }

    // Runs every task due now, including tasks they post for now.
    void runUntilIdle();
    // Moves virtual time forward, running each task at its due time.
    void advanceBy(std::chrono::nanoseconds duration);
    // Advances in steps until the predicate holds; false if it still does not
    // hold after the limit.
    bool advanceUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds limit,
                      std::chrono::nanoseconds step = std::chrono::milliseconds(10));
    std::size_t pendingTaskCount() const;

private:
    class VirtualQueue;
    class VirtualClock;
    struct Event {
        std::weak_ptr<VirtualQueue> queue;
        Task task;
        TaskHandle handle;
    };
    using EventKey = std::pair<std::int64_t, std::uint64_t>;

    void post(const std::shared_ptr<VirtualQueue>& queue, std::int64_t dueNs, Task task, TaskHandle handle);
    bool runNextDue(std::int64_t limitNs);

    mutable std::mutex mutex_;
    std::int64_t nowNs_ = 0;
    std::uint64_t nextSequence_ = 0;
    std::map<EventKey, Event> events_;
    std::set<const VirtualQueue*> busyQueues_;
    std::unique_ptr<VirtualClock> clock_;
    std::shared_ptr<VirtualQueue> userInitiated_;
    std::shared_ptr<VirtualQueue> utility_;
};

}  // namespace kestova
