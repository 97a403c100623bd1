#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace kestova {

using Task = std::function<void()>;

// Handle of a delayed task. Cancelling stops a task that has not started yet;
// cancelling after it ran, or twice, does nothing. Copies share the task.
class TaskHandle {
public:
    TaskHandle() = default;

    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }
    bool isValid() const { return cancelled_ != nullptr; }

    // For queue implementations: the flag the queue checks before running.
    static TaskHandle make() {
        TaskHandle handle;
        handle.cancelled_ = std::make_shared<std::atomic<bool>>(false);
        return handle;
    }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A queue of tasks. A serial queue runs one task at a time in the order they
// were posted; a concurrent queue runs them on a pool. Components own a
// serial queue and touch their state only on it.
class TaskQueue {
public:
    virtual ~TaskQueue() = default;

    virtual const std::string& label() const = 0;

    virtual void async(Task task) = 0;
    virtual TaskHandle asyncAfter(std::chrono::nanoseconds delay, Task task) = 0;

    // Runs the task on this queue and waits for it. Runs it directly when the
    // caller is already on this queue, so a component may call its own
    // synchronous entry points from its queue without deadlocking.
    virtual void sync(Task task) = 0;

    // True while the calling thread runs a task of this queue (the
    // queue-specific marker).
    bool isCurrent() const { return current() == this; }

    // The queue whose task the calling thread is running, or null.
    static const TaskQueue* current();

    // True while the calling thread serves the queue it is bound to (see
    // ThreadBinding): the main queue, whose thread also draws the windows.
    // A task of another queue running on that thread is not on the main
    // queue; a thread without a binding never is.
    static bool isMainQueueCurrent();

    template <class F>
    auto syncResult(F&& function) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            sync(Task(std::forward<F>(function)));
        } else {
            std::optional<R> result;
            sync([&] { result.emplace(function()); });
            return std::move(*result);
        }
    }

    // Declares the calling thread to be the queue's own for its lifetime: for
    // a main queue whose thread belongs to an event loop, where click and
    // timer handlers run outside the queue's tasks but on its thread. A task
    // of another queue running on that thread still counts as that queue's.
    // The bound queue is what isMainQueueCurrent() calls the main queue.
    // Ends on the thread that made it.
    class ThreadBinding {
    public:
        explicit ThreadBinding(const TaskQueue& queue);
        ~ThreadBinding();
        ThreadBinding(const ThreadBinding&) = delete;
        ThreadBinding& operator=(const ThreadBinding&) = delete;

    private:
        const TaskQueue* previous_;
    };

protected:
    // Marks the calling thread as running this queue's task for its lifetime.
    class CurrentScope {
    public:
        explicit CurrentScope(const TaskQueue* queue);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        const TaskQueue* previous_;
    };
};

}  // namespace kestova
