/*
 * Checks the scheduler that the time-dependent tests rely on: due order, cancellation, sleeping
 * inside a task, repeating timers, weakly held owners and waiting for a predicate. Tasks are
 * queued first and run when the test calls runUntilIdle, advanceBy or advanceUntil. Tasks capture
 * locals by reference and record what happened, and the test reads those records once the call
 * returns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/RepeatingTimer.h"
#include "core/VirtualScheduler.h"
#include "core/WeakCallback.h"

using namespace kestova;
using namespace std::chrono_literals;

TEST(VirtualSchedulerTest, NothingRunsUntilTimeMovesAndThenInDueOrder) {
    VirtualScheduler scheduler;
    auto first = scheduler.makeSerialQueue("a");
    auto second = scheduler.makeSerialQueue("b");
    std::vector<std::string> order;
    // Queued first but due last, so the order has to come from due times and not from the order of
    // the calls. It also records the time seen inside the task, which must be exactly its due
    // time.
    first->asyncAfter(5s, [&] { order.push_back("a@5s:" + std::to_string(scheduler.nowNs())); });
    second->asyncAfter(1s, [&] { order.push_back("b@1s"); });
    first->async([&] { order.push_back("a@0"); });
    EXPECT_TRUE(order.empty());

    scheduler.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"a@0"}));
    // Passes the 1 s task and stops 1 ms short of the 5 s one, leaving two entries.
    scheduler.advanceBy(4999ms);
    EXPECT_EQ(order.size(), 2u);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(order.back(), "a@5s:5000000000");
    EXPECT_EQ(scheduler.clock().uptimeNs(), 5'000'000'000);
}

TEST(VirtualSchedulerTest, CancelledAndOrphanedTasksNeverRun) {
    VirtualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("q");
    int runs = 0;
    auto handle = queue->asyncAfter(1s, [&] { ++runs; });
    handle.cancel();
    auto doomed = scheduler.makeSerialQueue("doomed");
    doomed->asyncAfter(1s, [&] { ++runs; });
    // Drops the test's reference to the queue while a task is waiting on it. Neither that task nor
    // the cancelled one may run or stay in the pending count.
    doomed.reset();
    scheduler.advanceBy(2s);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(scheduler.pendingTaskCount(), 0u);
}

TEST(VirtualSchedulerTest, SleepingAdvancesTimeAndRunsOtherQueuesButKeepsItsOwnQueueSerial) {
    VirtualScheduler scheduler;
    auto worker = scheduler.makeSerialQueue("worker");
    auto other = scheduler.makeSerialQueue("other");
    std::vector<std::string> order;
    worker->async([&] {
        order.push_back("start");
        // The sleep itself moves virtual time from 0 to 900 ms, so the other queue's 500 ms task
        // runs in the middle of this one. "worker-later" is due at 100 ms but shares this queue,
        // so it waits until this task has returned.
        scheduler.clock().sleepFor(900ms);  // a blocking pause inside a task
        order.push_back("woke@" + std::to_string(scheduler.nowNs() / 1'000'000) + "ms");
    });
    worker->asyncAfter(100ms, [&] { order.push_back("worker-later"); });
    other->asyncAfter(500ms, [&] { order.push_back("other@500ms"); });
    // No advanceBy is needed: after the sleep both delayed tasks are already due.
    scheduler.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"start", "other@500ms", "woke@900ms", "worker-later"}));
}

TEST(VirtualSchedulerTest, RepeatingTimerRunsOnVirtualTime) {
    VirtualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("timer");
    RepeatingTimer timer;
    std::vector<std::int64_t> firedAtMs;
    // The first delay is 500 ms and the period 2 s, giving 500, 2500, 4500 and 6500; the next
    // firing, at 8500, lies beyond the 7 s advanced.
    timer.start(queue, 500ms, 2s, [&] { firedAtMs.push_back(scheduler.nowNs() / 1'000'000); });
    scheduler.advanceBy(7s);
    EXPECT_EQ(firedAtMs, (std::vector<std::int64_t>{500, 2500, 4500, 6500}));
    timer.cancel();
    // Without the cancel, five more firings from 8500 to 16500 ms would fall into this stretch.
    scheduler.advanceBy(10s);
    EXPECT_EQ(firedAtMs.size(), 4u);
}

TEST(VirtualSchedulerTest, DelayedCallbackOfAReleasedOwnerDoesNothing) {
    // The owner counts its calls somewhere that outlives it.
    struct Owner {
        int* calls;
    };
    for (const bool releaseOwner : {false, true}) {
        SCOPED_TRACE(releaseOwner ? "owner released" : "owner kept");
        VirtualScheduler scheduler;
        auto queue = scheduler.makeSerialQueue("owner");
        int calls = 0;
        auto owner = std::make_shared<Owner>(Owner{&calls});
        std::weak_ptr<Owner> watcher = owner;
        // The queued callback gets a weak pointer, so it must not prolong the owner's life. The
        // count lives outside the owner and can still be read after the release.
        queue->asyncAfter(1s, weakCallback(watcher, [](Owner& self) { ++*self.calls; }));
        if (releaseOwner) owner.reset();
        scheduler.advanceBy(2s);
        EXPECT_EQ(calls, releaseOwner ? 0 : 1);
        EXPECT_EQ(watcher.expired(), releaseOwner);
    }
}

TEST(VirtualSchedulerTest, AdvanceUntilStopsWhenThePredicateHoldsOrTheLimitPasses) {
    VirtualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("q");
    bool flag = false;
    queue->asyncAfter(1500ms, [&] { flag = true; });
    EXPECT_TRUE(scheduler.advanceUntil([&] { return flag; }, 5s));
    // The flag is set at 1500 ms; the bound tolerates an overshoot of less than 100 ms, so an
    // exact stop is not required.
    EXPECT_LT(scheduler.nowNs(), 1'600'000'000);
    EXPECT_FALSE(scheduler.advanceUntil([] { return false; }, 1s));
}
