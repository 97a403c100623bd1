#pragma once

#include <chrono>
#include <memory>

#include "core/TaskQueue.h"

namespace kestova {

// Runs a task on a queue after a first delay and then every interval until
// cancelled or destroyed. Owners cancel it on the timer's queue, where no run
// can follow the cancel; the pending run holds the timer only weakly.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    ~RepeatingTimer() { cancel(); }

    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start(std::shared_ptr<TaskQueue> queue, std::chrono::nanoseconds firstDelay,
               std::chrono::nanoseconds interval, Task task);
    void cancel();
    bool isRunning() const { return state_ != nullptr; }

private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state, std::chrono::nanoseconds delay);
    std::shared_ptr<State> state_;
};

}  // namespace kestova
