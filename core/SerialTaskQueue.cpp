/*
 * Runs tasks one at a time on a dedicated thread that drives a boost::asio io_context. async() and
 * sync() post to it and asyncAfter() waits on a timer there; the destructor stops the loop, so
 * tasks not yet started are dropped.
 */
#include "core/SerialTaskQueue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <pthread.h>
#include <thread>

#include "core/PoolThreadNames.h"
#include "core/QueueCheck.h"

namespace kestova {

// Shared with the thread, so a queue released by its own last task stays
// alive until its run loop has returned.
struct SerialTaskQueue::Engine {
    boost::asio::io_context io{1};
    // Keeps run() from returning while no task is pending. Declared after io because it is built
    // from io's executor.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

SerialTaskQueue::SerialTaskQueue(std::string label)
    : label_(std::move(label)), engine_(std::make_shared<Engine>()) {
    engine_->thread = std::thread([engine = engine_, this, name = label_] {
        pthread_setname_np(pthread_self(), threadNameFor(name).c_str());
        CurrentScope scope(this);
        engine->io.run();
    });
}

SerialTaskQueue::~SerialTaskQueue() {
    engine_->work.reset();
    engine_->io.stop();
    // A task may release the last reference to its own queue, and a thread cannot join itself. The
    // detached thread still holds the engine it captured.
    if (engine_->thread.get_id() == std::this_thread::get_id()) {
        engine_->thread.detach();
    } else {
        engine_->thread.join();
    }
}

void SerialTaskQueue::async(Task task) {
    boost::asio::post(engine_->io, std::move(task));
}

TaskHandle SerialTaskQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto handle = TaskHandle::make();
    auto timer = std::make_shared<boost::asio::steady_timer>(engine_->io, delay);
    // The handler owns its timer, since destroying the timer would cancel the wait. Cancellation
    // is tested when the delay ends, so a cancelled task stays held until then.
    timer->async_wait([timer, handle, task = std::move(task)](const boost::system::error_code& error) {
        if (!error && !handle.isCancelled()) task();
    });
    return handle;
}

void SerialTaskQueue::sync(Task task) {
    // Posting and then waiting from the queue's own thread would never finish.
    if (isCurrent()) {
        task();
        return;
    }
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("sync onto " + label_);
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(engine_->io, [&] {
        task();
        done.set_value();
    });
    finished.get();
}

boost::asio::io_context& SerialTaskQueue::ioContext() {
    return engine_->io;
}

}  // namespace kestova
