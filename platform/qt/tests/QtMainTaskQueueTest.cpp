/*
 * Drives QtMainTaskQueue from the main thread and from short-lived worker threads. The test body
 * occupies the main thread, so a queued task can run only while processEventsUntil turns the event
 * loop. The tests therefore post first, pump until a condition holds or the wait gives up, and
 * only then check the locals that the tasks captured by reference. Where a worker blocks in sync,
 * the pumping has to come before the join, or both threads would wait for each other.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <thread>

#include "platform/qt/QtMainTaskQueue.h"
#include "testsupport/ProcessEventsUntil.h"

using namespace kestova;

using kestova::testing::processEventsUntil;

TEST(QtMainTaskQueueTest, RunsTasksFromAnyThreadOnTheMainThreadInPostingOrder) {
    QtMainTaskQueue queue;
    std::vector<int> order;
    std::atomic<bool> allOnMainThread{true};
    const auto mainThread = QThread::currentThread();
    auto record = [&](int value) {
        // The value is copied because the parameter is gone once record returns; the rest is
        // captured by reference and outlives the tasks.
        return [&, value] {
            if (QThread::currentThread() != mainThread || !queue.isCurrent()) allOnMainThread = false;
            order.push_back(value);
        };
    };
    queue.async(record(1));
    std::thread worker([&] {
        for (int i = 2; i <= 4; ++i) queue.async(record(i));
    });
    // Joining before 5 is posted makes the expected order exact: 1 is posted before the worker
    // starts, 2 to 4 by the worker, 5 after it has ended.
    worker.join();
    queue.async(record(5));
    EXPECT_TRUE(order.empty()) << "async never runs the task before returning";
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(allOnMainThread);
    // Between tasks the main thread is still the queue's own (click handlers
    // run there); no other thread is.
    EXPECT_TRUE(queue.isCurrent());
    bool currentOnWorker = true;
    std::thread([&] { currentOnWorker = queue.isCurrent(); }).join();
    EXPECT_FALSE(currentOnWorker);
}

TEST(QtMainTaskQueueTest, DelayedTasksWaitTheirDelayAndCancelledOnesNeverRun) {
    QtMainTaskQueue queue;
    QElapsedTimer timer;
    timer.start();
    // -1 means "not run yet", since 0 would be a valid elapsed time.
    qint64 ranAfterMs = -1;
    bool cancelledRan = false;
    bool fromWorkerRan = false;
    // The returned handle is dropped and the task must still run, so letting go of a handle may
    // not cancel it.
    queue.asyncAfter(std::chrono::milliseconds(60), [&] { ranAfterMs = timer.elapsed(); });
    auto cancelled = queue.asyncAfter(std::chrono::milliseconds(20), [&] { cancelledRan = true; });
    cancelled.cancel();
    std::thread([&] { queue.asyncAfter(std::chrono::milliseconds(10), [&] { fromWorkerRan = true; }); }).join();

    ASSERT_TRUE(processEventsUntil([&] { return ranAfterMs >= 0 && fromWorkerRan; }));
    EXPECT_GE(ranAfterMs, 60);
    // Past the cancelled task's due time as well.
    processEventsUntil([] { return false; }, 40);
    EXPECT_FALSE(cancelledRan);
}

TEST(QtMainTaskQueueTest, SyncRunsDirectlyOnTheMainThreadAndWaitsFromOthers) {
    QtMainTaskQueue queue;
    int value = 0;
    // Nothing turns the event loop here, so a sync that queued the task and waited for it would
    // never return.
    queue.sync([&] { value = 1; });
    EXPECT_EQ(value, 1);

    std::atomic<bool> workerDone{false};
    std::atomic<bool> ranOnMain{false};
    std::thread worker([&] {
        queue.sync([&] {
            ranOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            value = 2;
        });
        workerDone = true;
    });
    ASSERT_TRUE(processEventsUntil([&] { return workerDone.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(value, 2);
}

// Plain ints on purpose: only the queue's hand-off orders them, and the
// ThreadSanitizer build fails the test if it cannot see that hand-off.
TEST(QtMainTaskQueueTest, TheTaskSeesWhatItsPosterWroteAndASyncCallerSeesWhatTheTaskWrote) {
    QtMainTaskQueue queue;
    int writtenByPoster = 0;
    int seenByTask = -1;
    int writtenByTask = 0;
    int seenBySyncCaller = -1;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        writtenByPoster = 42;
        // Posted before the sync below, so it has run by the time that sync returns and seenByTask
        // is set before workerDone.
        queue.async([&] { seenByTask = writtenByPoster; });
        queue.sync([&] { writtenByTask = 7; });
        seenBySyncCaller = writtenByTask;
        workerDone = true;
    });
    ASSERT_TRUE(processEventsUntil([&] { return workerDone.load(); }));
    worker.join();
    EXPECT_EQ(seenByTask, 42);
    EXPECT_EQ(seenBySyncCaller, 7);
}

TEST(QtMainTaskQueueTest, TasksPendingWhenTheQueueGoesAreDropped) {
    // Declared outside the queue's scope, because a task that wrongly survived the queue would
    // write to it during the later pumping.
    bool ran = false;
    {
        QtMainTaskQueue queue;
        queue.async([&] { ran = true; });
        queue.asyncAfter(std::chrono::milliseconds(1), [&] { ran = true; });
    }
    processEventsUntil([] { return false; }, 30);
    EXPECT_FALSE(ran);
}
