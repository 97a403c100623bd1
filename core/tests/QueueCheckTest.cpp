/*
 * Checks the macros that assert which queue the code is running on, and the rule against blocking
 * the main queue. Where checks are compiled in, a violation must abort with a message naming the
 * queues; otherwise the same calls must run through normally. Each test that expects an abort
 * therefore branches on kDchecksEnabled and covers both outcomes.
 */
#include <gtest/gtest.h>

#include "core/QueueCheck.h"
#include "core/SerialTaskQueue.h"
#include "core/VirtualScheduler.h"

using namespace kestova;

namespace {

struct Counter {
    std::shared_ptr<TaskQueue> queue;
    int value = 0;

    // Stands for code confined to one queue: the check comes before the change, so a call from
    // elsewhere aborts with value untouched.
    void increment() {
        KESTOVA_DCHECK_ON_QUEUE(queue);
        ++value;
    }
};

}  // namespace

TEST(QueueCheckTest, PassesOnTheOwningQueueWhateverFormTheQueueHas) {
    auto queue = std::make_shared<SerialTaskQueue>("check.owner");
    Counter counter{queue};
    queue->sync([&] {
        counter.increment();
        // The macro has to take a shared pointer, as in increment(), a reference and a raw pointer
        // alike.
        KESTOVA_DCHECK_ON_QUEUE(*queue);
        KESTOVA_DCHECK_ON_QUEUE(queue.get());
    });
    EXPECT_EQ(counter.value, 1);
}

TEST(QueueCheckTest, AbortsOffTheQueueInCheckedBuildsOnly) {
    // The threadsafe style runs the test again from its start in a fresh child process for each
    // death check, instead of going on in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VirtualScheduler scheduler;
    Counter counter{scheduler.makeSerialQueue("check.owner")};
    auto other = scheduler.makeSerialQueue("check.other");
    if constexpr (kDchecksEnabled) {
        // The aborting statement runs in the child process, so the counter here stays unchanged.
        EXPECT_DEATH(counter.increment(), "queue check failed: not on queue \\(check.owner\\); running on no queue");
        EXPECT_DEATH(other->sync([&] { counter.increment(); }),
                     "queue check failed: not on queue \\(check.owner\\); running on check.other");
        EXPECT_DEATH(KESTOVA_DCHECK_ON_QUEUE(std::shared_ptr<TaskQueue>()), "not on .* \\(a null queue\\)");
    } else {
        counter.increment();
        // Running on the wrong queue is let through here, so both increments count and value
        // reaches 2.
        other->sync([&] { counter.increment(); });
        EXPECT_EQ(counter.value, 2);
    }
}

TEST(QueueCheckTest, BlockingOnTheMainQueueAbortsInCheckedBuildsOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VirtualScheduler scheduler;
    auto mainQueue = scheduler.makeSerialQueue("check.main");
    auto worker = scheduler.makeSerialQueue("check.worker");
    // Returns 1 if the worker's task had run by the time sync returned, and 0 otherwise.
    auto blockOnWorker = [&] {
        int ran = 0;
        worker->sync([&] { ++ran; });
        return ran;
    };
    // Without a bound thread there is no main queue.
    EXPECT_FALSE(TaskQueue::isMainQueueCurrent());
    EXPECT_EQ(blockOnWorker(), 1);

    // From here on the test thread counts as running on mainQueue, which turns the same
    // blockOnWorker() call into a violation.
    TaskQueue::ThreadBinding guiThread(*mainQueue);
    EXPECT_TRUE(TaskQueue::isMainQueueCurrent());
    // The main queue's own sync runs in place and waits for nothing.
    mainQueue->sync([&] { EXPECT_TRUE(TaskQueue::isMainQueueCurrent()); });
    // A task of another queue on the same thread is not on the main queue.
    int ranOnWorker = 0;
    // This task runs on the bound test thread inside runUntilIdle(), so the current queue has to
    // decide, not the thread.
    worker->async([&] {
        EXPECT_FALSE(TaskQueue::isMainQueueCurrent());
        KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("a wait");
        ++ranOnWorker;
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(ranOnWorker, 1);
    {
        // The permission is tied to this scope; the same call after the closing brace aborts again
        // in checked builds.
        AllowBlockingOnMainQueue lastWaits;
        EXPECT_EQ(blockOnWorker(), 1);
    }
    if constexpr (kDchecksEnabled) {
        EXPECT_DEATH(blockOnWorker(), "main queue check failed: sync onto check.worker on the main queue \\(check.main\\)");
        EXPECT_DEATH(KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("a wait"), "main queue check failed: a wait on the main queue");
        // Repeats the check with a queue that does not come from the virtual scheduler.
        auto serial = std::make_shared<SerialTaskQueue>("check.serial");
        EXPECT_DEATH(serial->sync([] {}), "sync onto check.serial on the main queue");
    } else {
        EXPECT_EQ(blockOnWorker(), 1);
    }
}
