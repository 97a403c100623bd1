#include "core/OneShotTimer.h"

#include <atomic>

namespace kestova {

struct OneShotTimer::State {
    explicit State(Task work) : task(std::move(work)) {}
    Task task;
    TaskHandle handle;
    std::atomic<bool> finished{false};
};

void OneShotTimer::start(const std::shared_ptr<TaskQueue>& queue, std::chrono::nanoseconds delay, Task task) {
    cancel();
    auto state = std::make_shared<State>(std::move(task));
    std::weak_ptr<State> weakState = state;
    state->handle = queue->asyncAfter(delay, [weakState] {
        // The strong reference keeps the task alive while it runs, even if it
        // restarts or destroys the timer.
        auto running = weakState.lock();
        if (!running || running->finished.exchange(true)) return;
        running->task();
    });
    state_ = std::move(state);
}

void OneShotTimer::cancel() {
    if (!state_) return;
    state_->finished = true;
    state_->handle.cancel();
    state_.reset();
}

bool OneShotTimer::isRunning() const {
    return state_ && !state_->finished;
}

}  // namespace kestova
