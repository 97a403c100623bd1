#pragma once

#include <memory>
#include <string>

#include "core/TaskQueue.h"

class QObject;

namespace kestova {

// The main queue of the desktop shell: tasks run on the Qt event loop of the
// thread that created the queue (the GUI thread), in the order they were
// posted. async() and asyncAfter() may be called from any thread (queued
// invocations and QTimer); sync() from another thread blocks until the main
// thread has run the task, and runs it directly on the main thread.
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
    void run(const Task& task);

    std::string label_;
    // Lives on the main thread; queued calls and timers die with it.
    std::unique_ptr<QObject> context_;
    ThreadBinding guiThreadBinding_;
};

}  // namespace kestova
