/*
 * Runs a trigger's work at once when the interval has passed, and otherwise keeps only the newest
 * work and counts the triggers. The first trigger held back schedules the delayed run that serves
 * them all.
 */
#include "core/ThrottledCheck.h"

#include <utility>

#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

std::shared_ptr<ThrottledCheck> ThrottledCheck::create(std::shared_ptr<TaskQueue> queue, Clock& clock,
                                                       std::chrono::nanoseconds minimumInterval) {
    return std::shared_ptr<ThrottledCheck>(new ThrottledCheck(std::move(queue), clock, minimumInterval));
}

ThrottledCheck::ThrottledCheck(std::shared_ptr<TaskQueue> queue, Clock& clock, std::chrono::nanoseconds minimumInterval)
    : queue_(std::move(queue)), clock_(clock), minimumInterval_(minimumInterval) {}

void ThrottledCheck::trigger(Run run) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    const auto now = clock_.uptimeNs();
    const bool intervalOver = !lastRunNs_ || now - *lastRunNs_ >= minimumInterval_.count();
    // A late timer can leave a run pending after the interval is over; the trigger then joins that
    // run instead of overtaking it.
    if (intervalOver && pendingTriggers_ == 0) {
        lastRunNs_ = now;
        run(1);
        return;
    }
    pendingRun_ = std::move(run);
    if (++pendingTriggers_ > 1) return;  // the run at the interval's end is already scheduled
    // With a last run at 100, an interval of 50 and now at 120, the wait is 30.
    const auto wait = std::chrono::nanoseconds(*lastRunNs_ + minimumInterval_.count() - now);
    queue_->asyncAfter(wait, weakCallback(weak_from_this(), [](ThrottledCheck& self) { self.runPending(); }));
}

void ThrottledCheck::runPending() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // State is reset before the call, so a trigger made from inside the run starts a new count.
    auto run = std::move(pendingRun_);
    const auto covered = pendingTriggers_;
    pendingRun_ = nullptr;
    pendingTriggers_ = 0;
    lastRunNs_ = clock_.uptimeNs();
    if (run) run(covered);
}

}  // namespace kestova
