/*
 * Simulates queues and a clock on whichever thread drives the scheduler, so delays pass without
 * real waiting. Tasks posted to any queue go into one list ordered by due time, then by posting
 * order. runNextDue() takes the earliest one that may run and moves the time forward to it; the
 * other run and advance methods loop over it. The mutex guards the list, the time and the set of
 * busy queues, but is released while a task runs, so tasks can post more work or advance the time
 * themselves.
 */
#include "core/VirtualScheduler.h"

#include "core/QueueCheck.h"

namespace kestova {

// Holds a plain reference to the scheduler, which must outlive the queue's use. Posting calls
// shared_from_this(), so a queue has to be owned by a shared_ptr.
class VirtualScheduler::VirtualQueue final : public TaskQueue, public std::enable_shared_from_this<VirtualQueue> {
public:
    VirtualQueue(VirtualScheduler& scheduler, std::string label, bool serial)
        : scheduler_(scheduler), label_(std::move(label)), serial_(serial) {}

    const std::string& label() const override { return label_; }
    bool isSerial() const { return serial_; }

    void async(Task task) override {
        // Due now, but it runs only when the scheduler is next driven, not inside this call.
        scheduler_.post(shared_from_this(), scheduler_.nowNs(), std::move(task), TaskHandle::make());
    }

    TaskHandle asyncAfter(std::chrono::nanoseconds delay, Task task) override {
        auto handle = TaskHandle::make();
        scheduler_.post(shared_from_this(), scheduler_.nowNs() + delay.count(), std::move(task), handle);
        return handle;
    }

    // Everything runs on the test thread, so waiting is running it here. A
    // serial queue's sync from the main queue would wait in the product:
    // checked the same way here.
    void sync(Task task) override {
        if (serial_ && !isCurrent()) KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("sync onto " + label_);
        // The marker makes a nested sync() onto the same queue count as current, which skips the
        // check above.
        CurrentScope scope(this);
        task();
    }

    void run(const Task& task) {
        CurrentScope scope(this);
        task();
    }

private:
    VirtualScheduler& scheduler_;
    std::string label_;
    bool serial_;
};

class VirtualScheduler::VirtualClock final : public Clock {
public:
    explicit VirtualClock(VirtualScheduler& scheduler) : scheduler_(scheduler) {}

    std::int64_t uptimeNs() const override { return scheduler_.nowNs(); }

    // A fixed, recognisable start: 2026-01-01T00:00:00Z.
    std::chrono::system_clock::time_point wallTime() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(scheduler_.nowNs()));
    }

    // Sleeping inside a task runs other tasks that fall due meanwhile, nested within the sleeping
    // one.
    void sleepFor(std::chrono::nanoseconds duration) override { scheduler_.advanceBy(duration); }

private:
    VirtualScheduler& scheduler_;
};

VirtualScheduler::VirtualScheduler()
    : clock_(std::make_unique<VirtualClock>(*this)),
      userInitiated_(std::make_shared<VirtualQueue>(*this, "global.userInitiated", false)),
      utility_(std::make_shared<VirtualQueue>(*this, "global.utility", false)) {}

VirtualScheduler::~VirtualScheduler() = default;

Clock& VirtualScheduler::clock() {
    return *clock_;
}

std::shared_ptr<TaskQueue> VirtualScheduler::makeSerialQueue(std::string label) {
    return std::make_shared<VirtualQueue>(*this, std::move(label), true);
}

// The width has no effect. A concurrent queue differs in that its tasks may start while another of
// its tasks is sleeping.
std::shared_ptr<TaskQueue> VirtualScheduler::makeConcurrentQueue(std::string label, std::size_t /*width*/) {
    return std::make_shared<VirtualQueue>(*this, std::move(label), false);
}

TaskQueue& VirtualScheduler::globalQueue(QualityOfService quality) {
    return quality == QualityOfService::userInitiated ? *userInitiated_ : *utility_;
}

// Takes the mutex, so code already holding it reads nowNs_ directly.
std::int64_t VirtualScheduler::nowNs() const {
    std::lock_guard lock(mutex_);
    return nowNs_;
}

std::size_t VirtualScheduler::pendingTaskCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, event] : events_) {
        // Counts only tasks that could still run, however far ahead they are due.
        if (!event.handle.isCancelled() && !event.queue.expired()) ++count;
    }
    return count;
}

void VirtualScheduler::post(const std::shared_ptr<VirtualQueue>& queue, std::int64_t dueNs, Task task,
                            TaskHandle handle) {
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties, so tasks due at the same time run in the order they were
    // posted.
    events_.emplace(EventKey{dueNs, nextSequence_++}, Event{queue, std::move(task), std::move(handle)});
}

// Runs the earliest task due by limitNs whose queue is free; returns false
// when there is none.
bool VirtualScheduler::runNextDue(std::int64_t limitNs) {
    // Declared outside the locked blocks, so the task's captures are destroyed after the mutex is
    // released.
    std::shared_ptr<VirtualQueue> queue;
    Event event;
    {
        std::lock_guard lock(mutex_);
        auto it = events_.begin();
        for (; it != events_.end() && it->first.first <= limitNs; ++it) {
            auto candidate = it->second.queue.lock();
            if (!candidate || it->second.handle.isCancelled()) continue;
            // A serial queue whose task is sleeping further up the stack must not start another
            // one; its tasks stay in the list.
            if (candidate->isSerial() && busyQueues_.count(candidate.get())) continue;
            queue = std::move(candidate);
            break;
        }
        // Drop cancelled and orphaned tasks passed on the way.
        for (auto dead = events_.begin(); dead != it;) {
            if (dead->second.queue.expired() || dead->second.handle.isCancelled()) {
                dead = events_.erase(dead);
            } else {
                ++dead;
            }
        }
        if (!queue) return false;
        // Time never goes back: at 10, a task due at 4 that was held up by a busy queue runs at
        // 10.
        if (it->first.first > nowNs_) nowNs_ = it->first.first;
        event = std::move(it->second);
        events_.erase(it);
        if (queue->isSerial()) busyQueues_.insert(queue.get());
    }
    queue->run(event.task);
    std::lock_guard lock(mutex_);
    busyQueues_.erase(queue.get());
    return true;
}

void VirtualScheduler::runUntilIdle() {
    // The time is read again each round, because a task may have advanced it.
    while (runNextDue(nowNs())) {
    }
}

void VirtualScheduler::advanceBy(std::chrono::nanoseconds duration) {
    // The target is fixed first. Advancing by 100 from 0, a task at 40 that posts another 30 later
    // sees it run at 70, before the time ends at 100.
    const std::int64_t target = nowNs() + duration.count();
    while (runNextDue(target)) {
    }
    std::lock_guard lock(mutex_);
    // A task that slept may already have carried the time past the target.
    if (nowNs_ < target) nowNs_ = target;
}

bool VirtualScheduler::advanceUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds limit,
                                    std::chrono::nanoseconds step) {
    runUntilIdle();
    // The predicate is tested before the limit, so it gets a last look after the final step. With
    // a limit of 10 and a step of 4 it is tested at 0, 4, 8 and 12. The step must be positive, or
    // the wait never grows.
    for (std::chrono::nanoseconds waited{0}; !predicate(); waited += step) {
        if (waited >= limit) return false;
        advanceBy(step);
    }
    return true;
}

}  // namespace kestova
