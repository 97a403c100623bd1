#include "core/SerialTaskQueue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

#include "core/PoolThreadNames.h"
#include "core/QueueCheck.h"

namespace kestova {

namespace {

// How long a thread whose queue ran out of work waits for more before it
// ends: a queue that is busy now and then keeps one thread, an idle one none.
constexpr auto kIdleThreadLinger = std::chrono::seconds(2);

}  // namespace

// Shared with the thread, so a queue released by its own last task stays
// alive until its run loop has returned.
struct SerialTaskQueue::Engine {
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    boost::asio::io_context io{1};
    std::mutex lock;
    std::condition_variable arrived;
    std::thread thread;
    // Guarded by lock.
    std::uint64_t posts = 0;
    bool running = false;  // a thread serves io, or waits for more work
    bool stopping = false;
    std::optional<WorkGuard> keepRunning;  // set once io is handed out

    // After something was posted to io: wakes the serving thread, or starts
    // one (the previous one has ended its loop, so the join is short).
    void kick(SerialTaskQueue* owner, const std::string& name) {
        std::lock_guard guard(lock);
        ++posts;
        if (stopping) return;
        if (running) {
            arrived.notify_one();
            return;
        }
        running = true;
        if (thread.joinable()) thread.join();
        thread = std::thread([engine = owner->engine_, owner, name] { engine->serve(owner, name); });
    }

    void serve(SerialTaskQueue* owner, const std::string& name) {
        pthread_setname_np(pthread_self(), threadNameFor(name).c_str());
        CurrentScope scope(owner);
        std::unique_lock guard(lock);
        while (!stopping) {
            const std::uint64_t seen = posts;
            // Under the lock: a stop from the destructor comes before this
            // (and ends the loop) or after it (and ends the run).
            io.restart();
            guard.unlock();
            io.run();  // returns when no task, timer or socket wait is left
            guard.lock();
            if (stopping || posts != seen) continue;
            if (!arrived.wait_for(guard, kIdleThreadLinger, [&] { return posts != seen || stopping; })) break;
        }
        running = false;
    }
};

SerialTaskQueue::SerialTaskQueue(std::string label)
    : label_(std::move(label)), engine_(std::make_shared<Engine>()) {}

SerialTaskQueue::~SerialTaskQueue() {
    std::thread thread;
    {
        std::lock_guard guard(engine_->lock);
        engine_->stopping = true;
        engine_->keepRunning.reset();
        engine_->io.stop();
        engine_->arrived.notify_all();
        thread = std::move(engine_->thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void SerialTaskQueue::async(Task task) {
    boost::asio::post(engine_->io, std::move(task));
    engine_->kick(this, label_);
}

TaskHandle SerialTaskQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto handle = TaskHandle::make();
    auto timer = std::make_shared<boost::asio::steady_timer>(engine_->io, delay);
    timer->async_wait([timer, handle, task = std::move(task)](const boost::system::error_code& error) {
        if (!error && !handle.isCancelled()) task();
    });
    engine_->kick(this, label_);
    return handle;
}

void SerialTaskQueue::sync(Task task) {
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
    engine_->kick(this, label_);
    finished.get();
}

boost::asio::io_context& SerialTaskQueue::ioContext() {
    // Sockets and timers of the io_context may be started from any thread:
    // from now on a thread serves it for good.
    bool first = false;
    {
        std::lock_guard guard(engine_->lock);
        if (!engine_->keepRunning) {
            engine_->keepRunning.emplace(engine_->io.get_executor());
            first = true;
        }
    }
    if (first) engine_->kick(this, label_);
    return engine_->io;
}

}  // namespace kestova
