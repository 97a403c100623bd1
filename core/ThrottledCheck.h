#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/Clock.h"
#include "core/TaskQueue.h"

namespace kestova {

// Runs an expensive check for a stream of triggers: never more often than
// once per minimum interval. A trigger inside the interval is not dropped:
// the triggers that arrive there are folded into one run when the interval
// ends, which uses the latest trigger's work. So a burst of a thousand costs
// two runs, and the last trigger is always checked.
//
// Everything runs on the owner's serial queue, which is what keeps runs one
// at a time; trigger() must be called there. A pending run is dropped when
// the throttle is destroyed.
class ThrottledCheck : public std::enable_shared_from_this<ThrottledCheck> {
public:
    // coveredTriggers: how many triggers this run stands for (1 or more).
    using Run = std::function<void(std::size_t coveredTriggers)>;

    static std::shared_ptr<ThrottledCheck> create(std::shared_ptr<TaskQueue> queue, Clock& clock,
                                                  std::chrono::nanoseconds minimumInterval);

    void trigger(Run run);

private:
    ThrottledCheck(std::shared_ptr<TaskQueue> queue, Clock& clock, std::chrono::nanoseconds minimumInterval);
    void runPending();

    std::shared_ptr<TaskQueue> queue_;
    Clock& clock_;
    const std::chrono::nanoseconds minimumInterval_;
    // Queue only.
    std::optional<std::int64_t> lastRunNs_;
    Run pendingRun_;
    std::size_t pendingTriggers_ = 0;
};

}  // namespace kestova
