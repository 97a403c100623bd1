#pragma once

#include <memory>
#include <string>

#include "core/TaskQueue.h"

namespace boost::asio {
class thread_pool;
}

namespace kestova {

// A serial queue without a thread of its own: its tasks run one at a time,
// in order, on whichever thread of a pool is free (a Boost.Asio strand). For
// components that own state but no socket and whose tasks are short. A task
// on a strand must not wait (sync) for another strand of the same pool:
// every pool thread could be waiting (checked in debug builds).
//
// sync() on a strand that is idle, with nothing queued, runs the task in
// place on the calling thread (claiming the strand, so order and exclusion
// are those of a hop to the pool) and wakes no pool thread. Strands of the
// audio pool never do: the audio thread also serves the audio server, and a
// task of its strand posted meanwhile would hold that thread until the
// caller's task is done, which may be waiting for the audio server.
//
// Tasks still pending when the queue is destroyed are dropped; the
// destructor waits for a task running on another thread to finish, without
// posting anything, so it may run on any thread, a task of the same pool
// included.
class StrandTaskQueue final : public TaskQueue {
public:
    enum class InPlaceSync { allowed, never };

    StrandTaskQueue(std::string label, boost::asio::thread_pool& pool, InPlaceSync inPlaceSync = InPlaceSync::allowed);
    ~StrandTaskQueue() override;

    StrandTaskQueue(const StrandTaskQueue&) = delete;
    StrandTaskQueue& operator=(const StrandTaskQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    TaskHandle asyncAfter(std::chrono::nanoseconds delay, Task task) override;
    void sync(Task task) override;

    // The process-wide pool that SystemScheduler's strands share.
    static boost::asio::thread_pool& sharedPool();
    // The one-thread pool of the audio data path: the audio server
    // connection, conversion and mix.
    static boost::asio::thread_pool& audioPool();

private:
    struct Core;
    std::string label_;
    InPlaceSync inPlaceSync_;
    std::shared_ptr<Core> core_;
};

}  // namespace kestova
