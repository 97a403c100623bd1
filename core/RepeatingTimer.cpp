#include "core/RepeatingTimer.h"

namespace kestova {

struct RepeatingTimer::State {
    std::weak_ptr<TaskQueue> queue;
    std::chrono::nanoseconds interval;
    Task task;
    TaskHandle stopped = TaskHandle::make();
};

void RepeatingTimer::start(std::shared_ptr<TaskQueue> queue, std::chrono::nanoseconds firstDelay,
                           std::chrono::nanoseconds interval, Task task) {
    cancel();
    state_ = std::make_shared<State>(State{queue, interval, std::move(task)});
    schedule(state_, firstDelay);
}

void RepeatingTimer::cancel() {
    if (!state_) return;
    state_->stopped.cancel();
    state_.reset();
}

// Each run schedules the next one; the chain holds the state weakly, so a
// timer that was cancelled or destroyed ends it.
void RepeatingTimer::schedule(const std::shared_ptr<State>& state, std::chrono::nanoseconds delay) {
    auto queue = state->queue.lock();
    if (!queue) return;
    std::weak_ptr<State> weakState = state;
    queue->asyncAfter(delay, [weakState] {
        auto running = weakState.lock();
        if (!running || running->stopped.isCancelled()) return;
        // Schedule first so a task that cancels the timer ends the chain.
        schedule(running, running->interval);
        running->task();
    });
}

}  // namespace kestova
