#include "core/StrandTaskQueue.h"

#include "core/PoolThreadNames.h"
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

    // Runs a task the strand handed to a pool thread, unless the queue is
    // closed. `counted`: the task was counted in `queued` when posted. Waits
    // while a sync() runs in place on its caller's thread.
    template <typename Task>
    void runPosted(const TaskQueue* queue, Task& task, bool counted) {
        {
            std::unique_lock lock(runMutex);
            if (counted) --queued;
            finished.wait(lock, [this] { return !runningOn || closed; });
            if (closed) return;
            runningOn = std::this_thread::get_id();
        }
        runMarked(queue, task);
    }

    // Claims the strand for the calling thread when it is idle and nothing
    // is queued on it, so sync() can run its task in place: the same order
    // and exclusion as a hop to the pool, without waking a pool thread.
    bool claimIfIdle() {
        std::lock_guard lock(runMutex);
        if (closed || runningOn || queued > 0) return false;
        runningOn = std::this_thread::get_id();
        return true;
    }

    // Runs task with the strand claimed by this thread, then lets it go.
    template <typename Task>
    void runMarked(const TaskQueue* queue, Task& task) {
        struct Release {
            Core& core;
            ~Release() {
                {
                    std::lock_guard lock(core.runMutex);
                    core.runningOn.reset();
                }
                core.finished.notify_all();
            }
        } release{*this};
        CurrentScope scope(queue);
        task();
    }

    void countQueued() {
        std::lock_guard lock(runMutex);
        ++queued;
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
    std::size_t queued = 0;                        // posted, not started; guarded by runMutex
    std::mutex timersMutex;
    std::list<std::weak_ptr<boost::asio::steady_timer>> timers;  // guarded by timersMutex
};

StrandTaskQueue::StrandTaskQueue(std::string label, boost::asio::thread_pool& pool, InPlaceSync inPlaceSync)
    : label_(std::move(label)), inPlaceSync_(inPlaceSync), core_(std::make_shared<Core>(pool)) {}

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
    core_->countQueued();
    boost::asio::post(core_->strand, [core = core_, this, task = std::move(task)]() mutable {
        core->runPosted(this, task, /*counted=*/true);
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
            core->runPosted(this, task, /*counted=*/false);
        });
    return handle;
}

void StrandTaskQueue::sync(Task task) {
    if (isCurrent()) {
        task();
        return;
    }
    // Even an idle strand may be claimed by the time we ask: it may wait.
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("sync onto " + label_);
    if (kDchecksEnabled && core_->strand.get_inner_executor().running_in_this_thread()) {
        // Every thread of the pool could be the one waiting here.
        std::fprintf(stderr, "sync onto strand %s from a thread of its own pool\n", label_.c_str());
        std::abort();
    }
    if (inPlaceSync_ == InPlaceSync::allowed && core_->claimIfIdle()) {
        // The task may release this queue; its core stays until the claim ends.
        auto core = core_;
        core->runMarked(this, task);
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    core_->countQueued();
    boost::asio::post(core_->strand, [core = core_, this, &task, &done] {
        core->runPosted(this, task, /*counted=*/true);
        done.set_value();
    });
    finished.get();
}

boost::asio::thread_pool& StrandTaskQueue::sharedPool() {
    // Never destroyed: strands may still post while the process exits. One
    // thread: strand tasks are short and never wait on each other, and one
    // strand runs on one thread at a time anyway.
    static auto* pool = [] {
        auto* threads = new boost::asio::thread_pool(1);
        namePoolThreads(*threads, 1, "Strands");
        return threads;
    }();
    return *pool;
}

boost::asio::thread_pool& StrandTaskQueue::audioPool() {
    // One thread: a task that posts to another strand of this pool queues it
    // on its own thread (Asio's one-thread fast path), so a chunk of audio
    // moves from conversion to the mix without waking anybody. Never
    // destroyed, like the shared pool.
    static auto* pool = [] {
        auto* onlyThread = new boost::asio::thread_pool(1);
        namePoolThreads(*onlyThread, 1, "AudioStrands");
        return onlyThread;
    }();
    return *pool;
}

}  // namespace kestova
