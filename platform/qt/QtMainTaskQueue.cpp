#include "platform/qt/QtMainTaskQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>

namespace kestova {

namespace {

const QEvent::Type kRunNextTaskEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

struct QtMainTaskQueue::SyncCompletion {
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;

    void finish() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        finishedChanged.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        finishedChanged.wait(lock, [this] { return finished; });
    }
};

// Receives the posted events on the main thread; those still pending die with it.
class QtMainTaskQueue::Receiver final : public QObject {
public:
    explicit Receiver(QtMainTaskQueue& queue) : queue_(queue) {}

    bool event(QEvent* event) override {
        if (!queue_.isRunNextEvent(event)) return QObject::event(event);
        queue_.runNext();
        return true;
    }

private:
    QtMainTaskQueue& queue_;
};

QtMainTaskQueue::QtMainTaskQueue(std::string label)
    : label_(std::move(label)), receiver_(std::make_unique<Receiver>(*this)), guiThreadBinding_(*this) {}

QtMainTaskQueue::~QtMainTaskQueue() {
    std::deque<PendingTask> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
    }
    receiver_.reset();
    for (auto& pending : dropped) {
        if (pending.completion) pending.completion->finish();
    }
}

void QtMainTaskQueue::run(const Task& task) {
    CurrentScope scope(this);
    task();
}

void QtMainTaskQueue::post(PendingTask pending) {
    // Made before the task is listed, so that the mutex orders the event's
    // memory too: Qt frees it on the main thread after runNext() took the lock.
    auto* wakeUp = new QEvent(kRunNextTaskEvent);
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(pending));
    }
    QCoreApplication::postEvent(receiver_.get(), wakeUp);
}

bool QtMainTaskQueue::isRunNextEvent(const QEvent* event) {
    // Under the lock the poster held after making the event, so that reading
    // it is ordered after its making for ThreadSanitizer as well.
    std::lock_guard lock(mutex_);
    return event->type() == kRunNextTaskEvent;
}

void QtMainTaskQueue::runNext() {
    PendingTask next;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        next = std::move(pending_.front());
        pending_.pop_front();
    }
    run(next.task);
    if (next.completion) next.completion->finish();
}

void QtMainTaskQueue::async(Task task) { post({std::move(task), nullptr}); }

TaskHandle QtMainTaskQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    auto handle = TaskHandle::make();
    // QTimer counts whole milliseconds; round up so a task never runs early.
    const auto milliseconds =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, std::chrono::nanoseconds::zero()));
    auto start = [this, milliseconds, handle, task = std::move(task)]() mutable {
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, receiver_.get(), [this, handle, task = std::move(task)] {
            if (!handle.isCancelled()) run(task);
        });
    };
    // A timer belongs to the thread that starts it: start it on the main thread.
    if (QThread::currentThread() == receiver_->thread()) {
        start();
    } else {
        post({std::move(start), nullptr});
    }
    return handle;
}

void QtMainTaskQueue::sync(Task task) {
    if (QThread::currentThread() == receiver_->thread()) {
        run(task);
        return;
    }
    auto completion = std::make_shared<SyncCompletion>();
    post({[this, &task] { run(task); }, completion});
    completion->wait();
}

}  // namespace kestova
