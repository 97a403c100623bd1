#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/TaskQueue.h"

namespace boost::asio {
class thread_pool;
}

namespace kestova {

// A small pool that runs tasks side by side: the global queues, and the
// queues on which blocking work (capture start attempts) may overlap. Its
// threads start with the first task, so a queue that is never used costs
// no thread. sync() runs the task on the calling thread, as nothing orders
// it.
class ConcurrentTaskQueue final : public TaskQueue {
public:
    ConcurrentTaskQueue(std::string label, std::size_t threadCount = 4);
    ~ConcurrentTaskQueue() override;

    ConcurrentTaskQueue(const ConcurrentTaskQueue&) = delete;
    ConcurrentTaskQueue& operator=(const ConcurrentTaskQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    TaskHandle asyncAfter(std::chrono::nanoseconds delay, Task task) override;
    void sync(Task task) override;

private:
    struct Pool;
    boost::asio::thread_pool& threads();

    std::string label_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace kestova
