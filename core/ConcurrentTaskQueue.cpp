/*
 * Runs tasks on an Asio thread pool that the first async or asyncAfter call creates. Each task
 * runs inside a CurrentScope for this queue, whether on a pool thread or, through sync, on the
 * caller's.
 */
#include "core/ConcurrentTaskQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <mutex>
#include <optional>

#include "core/PoolThreadNames.h"

namespace kestova {

struct ConcurrentTaskQueue::Pool {
    explicit Pool(std::size_t count) : threadCount(count) {}
    const std::size_t threadCount;
    std::once_flag startOnce;
    std::optional<boost::asio::thread_pool> threads;
    std::atomic<bool> started{false};  // set once threads is in place
};

ConcurrentTaskQueue::ConcurrentTaskQueue(std::string label, std::size_t threadCount)
    : label_(std::move(label)), pool_(std::make_unique<Pool>(threadCount)) {}

ConcurrentTaskQueue::~ConcurrentTaskQueue() {
    // No pool was created, so there is nothing to stop or join.
    if (!pool_->started.load(std::memory_order_acquire)) return;
    // Stopping first drops tasks not yet begun; join alone would wait for them and for pending
    // timers. Running tasks still finish before the members they use are destroyed.
    pool_->threads->stop();
    pool_->threads->join();
}

boost::asio::thread_pool& ConcurrentTaskQueue::threads() {
    std::call_once(pool_->startOnce, [pool = pool_.get(), &label = label_] {
        pool->threads.emplace(pool->threadCount);
        namePoolThreads(*pool->threads, pool->threadCount, label);
        pool->started.store(true, std::memory_order_release);
    });
    return *pool_->threads;
}

void ConcurrentTaskQueue::async(Task task) {
    boost::asio::post(threads(), [this, task = std::move(task)] {
        CurrentScope scope(this);
        task();
    });
}

TaskHandle ConcurrentTaskQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto handle = TaskHandle::make();
    // The handler holds a copy of this pointer, because destroying the timer would cancel the
    // wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(threads(), delay);
    timer->async_wait([this, timer, handle, task = std::move(task)](const boost::system::error_code& error) {
        // Cancelling the handle leaves the timer running; the task is skipped when it fires.
        if (error || handle.isCancelled()) return;
        CurrentScope scope(this);
        task();
    });
    return handle;
}

void ConcurrentTaskQueue::sync(Task task) {
    CurrentScope scope(this);
    task();
}

}  // namespace kestova
