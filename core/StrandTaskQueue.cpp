#include "core/StrandTaskQueue.h"

#include "core/QueueCheck.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace kestova {

// Shared with every posted task and timer, so a task that outlives its
// queue finds the queue closed instead of freed memory.
struct StrandTaskQueue::Core {
    explicit Core(boost::asio::thread_pool& pool) : strand(boost::asio::make_strand(pool)) {}

    // Runs task unless the queue is closed; close() waits for it to finish.
    template <typename Task>
    void runUnlessClosed(const TaskQueue* queue, Task& task) {
        {
            std::lock_guard lock(runMutex);
            if (closed) return;
            runningOn = std::this_thread::get_id();
        }
        {
            CurrentScope scope(queue);
            task();
        }
        {
            std::lock_guard lock(runMutex);
            runningOn.reset();
        }
        finished.notify_all();
    }

    // No task of the queue starts after this, and none is still running on
    // another thread when it returns. Posts nothing, so it cannot wait
    // behind the pool's other strands.
    void close() {
        std::unique_lock lock(runMutex);
        closed = true;
        finished.wait(lock, [this] { return !runningOn || *runningOn == std::this_thread::get_id(); });
    }

    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
    std::mutex runMutex;
    std::condition_variable finished;
    bool closed = false;                           // guarded by runMutex
    std::optional<std::thread::id> runningOn;      // guarded by runMutex
    std::mutex timersMutex;
    std::list<std::weak_ptr<boost::asio::steady_timer>> timers;  // guarded by timersMutex
};

StrandTaskQueue::StrandTaskQueue(std::string label, boost::asio::thread_pool& pool)
    : label_(std::move(label)), core_(std::make_shared<Core>(pool)) {}

StrandTaskQueue::~StrandTaskQueue() {
    core_->close();
    std::list<std::shared_ptr<boost::asio::steady_timer>> pending;
    {
        std::lock_guard lock(core_->timersMutex);
        for (auto& weakTimer : core_->timers) {
            if (auto timer = weakTimer.lock()) pending.push_back(std::move(timer));
        }
        core_->timers.clear();
    }
    // Timers are touched on the strand only; cancelling releases their tasks.
    boost::asio::post(core_->strand, [pending = std::move(pending)] {
        for (const auto& timer : pending) timer->cancel();
    });
}

void StrandTaskQueue::async(Task task) {
    boost::asio::post(core_->strand, [core = core_, this, task = std::move(task)]() mutable {
        core->runUnlessClosed(this, task);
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
    timer->async_wait(
        [core = core_, this, timer, handle, task = std::move(task)](const boost::system::error_code& error) mutable {
            if (error || handle.isCancelled()) return;
            core->runUnlessClosed(this, task);
        });
    return handle;
}

void StrandTaskQueue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    if (kDchecksEnabled && core_->strand.get_inner_executor().running_in_this_thread()) {
        // Every thread of the pool could be the one waiting here.
        std::fprintf(stderr, "sync onto strand %s from a thread of its own pool\n", label_.c_str());
        std::abort();
    }
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(core_->strand, [core = core_, this, &task, &done] {
        core->runUnlessClosed(this, task);
        done.set_value();
    });
    finished.get();
}

boost::asio::thread_pool& StrandTaskQueue::sharedPool() {
    // Never destroyed: strands may still post while the process exits.
    static auto* pool = new boost::asio::thread_pool(2);
    return *pool;
}

boost::asio::thread_pool& StrandTaskQueue::audioPool() {
    // One thread: a task that posts to another strand of this pool queues it
    // on its own thread (Asio's one-thread fast path), so a chunk of audio
    // moves from conversion to the mix without waking anybody. Never
    // destroyed, like the shared pool.
    static auto* pool = [] {
        auto* onlyThread = new boost::asio::thread_pool(1);
        boost::asio::post(*onlyThread, [] { pthread_setname_np(pthread_self(), "AudioStrands"); });
        return onlyThread;
    }();
    return *pool;
}

}  // namespace kestova
