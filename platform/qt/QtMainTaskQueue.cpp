#include "platform/qt/QtMainTaskQueue.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <chrono>

namespace kestova {

QtMainTaskQueue::QtMainTaskQueue(std::string label)
    : label_(std::move(label)), context_(std::make_unique<QObject>()), guiThreadBinding_(*this) {}

QtMainTaskQueue::~QtMainTaskQueue() = default;

void QtMainTaskQueue::run(const Task& task) {
    CurrentScope scope(this);
    task();
}

void QtMainTaskQueue::async(Task task) {
    QMetaObject::invokeMethod(
        context_.get(), [this, task = std::move(task)] { run(task); }, Qt::QueuedConnection);
}

TaskHandle QtMainTaskQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto handle = TaskHandle::make();
    // QTimer counts whole milliseconds; round up so a task never runs early.
    const auto milliseconds =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds::zero()));
    auto start = [this, milliseconds, handle, task = std::move(task)]() mutable {
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, context_.get(), [this, handle, task = std::move(task)] {
            if (!handle.isCancelled()) run(task);
        });
    };
    // A timer belongs to the thread that starts it: start it on the main thread.
    if (QThread::currentThread() == context_->thread()) {
        start();
    } else {
        QMetaObject::invokeMethod(context_.get(), std::move(start), Qt::QueuedConnection);
    }
    return handle;
}

void QtMainTaskQueue::sync(Task task) {
    if (QThread::currentThread() == context_->thread()) {
        run(task);
        return;
    }
    QMetaObject::invokeMethod(
        context_.get(), [this, &task] { run(task); }, Qt::BlockingQueuedConnection);
}

}  // namespace kestova
