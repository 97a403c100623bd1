#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/TaskQueue.h"

class QEvent;

namespace kestova {

// The main queue of the desktop shell: tasks run on the Qt event loop of the
// thread that created the queue (the GUI thread), in the order they were
// posted. async() and asyncAfter() may be called from any thread (a list of
// pending tasks under a mutex, each with a posted event that runs the next
// one; QTimer); sync() from another thread blocks until the main thread has
// run the task, or dropped it with the queue, and runs it directly on the
// main thread. The tasks cross threads through our own mutex rather than
// inside Qt's posted events, so ThreadSanitizer sees the hand-off too.
//
// The GUI thread is the queue's own for the queue's whole life: click and
// timer handlers there count as running on it, so queue checks hold in them.
//
// Lifetime: create it on the GUI thread after the QCoreApplication and
// destroy it there before. Tasks still pending when the queue goes are
// dropped, never run.
class QtMainTaskQueue final : public TaskQueue {
public:
    explicit QtMainTaskQueue(std::string label = "main");
    ~QtMainTaskQueue() override;

    QtMainTaskQueue(const QtMainTaskQueue&) = delete;
    QtMainTaskQueue& operator=(const QtMainTaskQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    TaskHandle asyncAfter(std::chrono::nanoseconds delay, Task task) override;
    void sync(Task task) override;

private:
    class Receiver;
    struct SyncCompletion;
    struct PendingTask {
        Task task;
        // Set for sync(): finished once the task ran or was dropped.
        std::shared_ptr<SyncCompletion> completion;
    };

    void run(const Task& task);
    void post(PendingTask pending);
    bool isRunNextEvent(const QEvent* event);
    // On the main thread, for each posted event: the oldest pending task.
    void runNext();

    std::string label_;
    // Lives on the main thread; posted events and timers die with it.
    std::unique_ptr<Receiver> receiver_;
    std::mutex mutex_;
    std::deque<PendingTask> pending_;  // guarded by mutex_
    ThreadBinding guiThreadBinding_;
};

}  // namespace kestova
