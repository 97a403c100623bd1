#include "core/StrandTaskQueue.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <list>
#include <mutex>

namespace kestova {

// Shared with every posted task and timer, so a task that outlives its
// queue finds the queue closed instead of freed memory.
struct StrandTaskQueue::Core {
    explicit Core(boost::asio::thread_pool& pool) : strand(boost::asio::make_strand(pool)) {}

    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
    std::atomic<bool> closed{false};
    std::mutex timersMutex;
    std::list<std::weak_ptr<boost::asio::steady_timer>> timers;  // guarded by timersMutex
};

StrandTaskQueue::StrandTaskQueue(std::string label, boost::asio::thread_pool& pool)
    : label_(std::move(label)), core_(std::make_shared<Core>(pool)) {}

StrandTaskQueue::~StrandTaskQueue() {
    core_->closed = true;
    std::list<std::shared_ptr<boost::asio::steady_timer>> pending;
    {
        std::lock_guard lock(core_->timersMutex);
        for (auto& weakTimer : core_->timers) {
            if (auto timer = weakTimer.lock()) pending.push_back(std::move(timer));
        }
        core_->timers.clear();
    }
    // Timers are touched on the strand only; cancelling releases their tasks.
    std::promise<void> done;
    auto finished = done.get_future();
    const bool fromItself = isCurrent();
    boost::asio::post(core_->strand, [pending = std::move(pending), &done, fromItself] {
        for (const auto& timer : pending) timer->cancel();
        if (!fromItself) done.set_value();
    });
    // Once this ran, no task of the queue runs any more.
    if (!fromItself) finished.get();
}

void StrandTaskQueue::async(Task task) {
    boost::asio::post(core_->strand, [core = core_, this, task = std::move(task)] {
        if (core->closed) return;
        CurrentScope scope(this);
        task();
    });
}

TaskHandle StrandTaskQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto handle = TaskHandle::make();
    auto timer = std::make_shared<boost::asio::steady_timer>(core_->strand, delay);
    {
        std::lock_guard lock(core_->timersMutex);
        std::erase_if(core_->timers, [](const auto& weakTimer) { return weakTimer.expired(); });
        core_->timers.push_back(timer);
    }
    timer->async_wait([core = core_, this, timer, handle, task = std::move(task)](const boost::system::error_code& error) {
        if (error || handle.isCancelled() || core->closed) return;
        CurrentScope scope(this);
        task();
    });
    return handle;
}

void StrandTaskQueue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(core_->strand, [this, &task, &done] {
        CurrentScope scope(this);
        task();
        done.set_value();
    });
    finished.get();
}

boost::asio::thread_pool& StrandTaskQueue::sharedPool() {
    // Never destroyed: strands may still post while the process exits.
    static auto* pool = new boost::asio::thread_pool(2);
    return *pool;
}

}  // namespace kestova
