#pragma once

#include <memory>
#include <string>

#include "core/TaskQueue.h"

namespace boost::asio {
class io_context;
}

namespace kestova {

// A serial queue with its own thread. The thread runs a Boost.Asio
// io_context, so sockets and timers of a server bound to ioContext() have
// their handlers run on this queue, in order with its tasks.
//
// The thread starts with the first task and ends when the queue has had no
// task, delayed task or socket wait for a couple of seconds; the next task
// starts another. Tasks never overlap, and each runs with this queue
// current. Once ioContext() has been handed out a thread serves the queue
// for good, since what is bound to it may start waits from any thread.
//
// Tasks still pending when the queue is destroyed are dropped; the thread is
// joined unless the queue is destroyed from its own thread.
class SerialTaskQueue final : public TaskQueue {
public:
    explicit SerialTaskQueue(std::string label);
    ~SerialTaskQueue() override;

    SerialTaskQueue(const SerialTaskQueue&) = delete;
    SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    TaskHandle asyncAfter(std::chrono::nanoseconds delay, Task task) override;
    void sync(Task task) override;

    boost::asio::io_context& ioContext();

private:
    struct Engine;
    std::string label_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace kestova
