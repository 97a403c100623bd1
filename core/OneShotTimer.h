#pragma once

#include <chrono>
#include <memory>

#include "core/TaskQueue.h"

namespace kestova {

// Runs a task once on a queue after a delay. Starting it again replaces the
// pending run (the old task never runs); cancel() and destruction drop it.
// Owners start, cancel and destroy it on the timer's queue, where no run can
// follow a cancel; the pending run holds the timer only weakly. The task may
// restart or cancel its own timer.
class OneShotTimer {
public:
    OneShotTimer() = default;
    ~OneShotTimer() { cancel(); }

    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    void start(const std::shared_ptr<TaskQueue>& queue, std::chrono::nanoseconds delay, Task task);
    void cancel();
    // True from start() until the task runs or the timer is cancelled.
    bool isRunning() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestova
