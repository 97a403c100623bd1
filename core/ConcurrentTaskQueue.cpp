#include "core/ConcurrentTaskQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestova {

struct ConcurrentTaskQueue::Pool {
    explicit Pool(std::size_t threadCount) : threads(threadCount) {}
    boost::asio::thread_pool threads;
};

ConcurrentTaskQueue::ConcurrentTaskQueue(std::string label, std::size_t threadCount)
    : label_(std::move(label)), pool_(std::make_unique<Pool>(threadCount)) {}

ConcurrentTaskQueue::~ConcurrentTaskQueue() {
    pool_->threads.stop();
    pool_->threads.join();
}

void ConcurrentTaskQueue::async(Task task) {
    boost::asio::post(pool_->threads, [this, task = std::move(task)] {
        CurrentScope scope(this);
        task();
    });
}

TaskHandle ConcurrentTaskQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto handle = TaskHandle::make();
    auto timer = std::make_shared<boost::asio::steady_timer>(pool_->threads, delay);
    timer->async_wait([this, timer, handle, task = std::move(task)](const boost::system::error_code& error) {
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
