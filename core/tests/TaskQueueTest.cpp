/*
 * Checks ordering, mutual exclusion, reentrancy, cancellation, shutdown and thread use of the task
 * queues, and the lifetime rules of the timer and the weak callback helpers. Tasks report through
 * locals captured by reference, so a test has to see its tasks finish or be dropped before those
 * locals go. A latch signals progress across threads with a time limit, which turns most hangs
 * into failed expectations. An empty sync serves as a barrier: it gets its turn after the work
 * queued before it, and from then on plain vectors and flags written by those tasks can be read
 * without a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ConcurrentTaskQueue.h"
#include "core/RepeatingTimer.h"
#include "core/SerialTaskQueue.h"
#include "core/StrandTaskQueue.h"
#include "core/WeakCallback.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until a condition holds.
class Latch {
public:
    // Notifies while still holding the mutex: a waiter cannot return, and its test cannot destroy
    // the latch, before notify_all is done.
    void countUp() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Tests the count before sleeping, so a countUp that came earlier is not missed. Gives false
    // when the limit passes first. The count is cumulative: after waitFor(1), waitFor(2) waits for
    // one more countUp, not two.
    bool waitFor(int count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ and never reset, so a condition that once held keeps holding.
    int count_ = 0;
};

}  // namespace

TEST(SerialTaskQueueTest, RunsTasksInOrderOneAtATime) {
    SerialTaskQueue queue("test.order");
    std::vector<int> order;
    std::atomic<int> running{0};
    // A plain bool will do, since only the queue's tasks write it and the test reads it after the
    // sync below.
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            // fetch_add returns the value before the addition. Anything but 0 means another task
            // is between its own add and sub, so two ran at once.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    // Queued behind the 200 tasks, so its return means they have run. The queue is declared before
    // the locals and outlives them, so no task may be left when the test ends.
    queue.sync([] {});
    // Stops the test on a short vector, because the loop below would index past its end.
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialTaskQueueTest, SyncFromTheQueueItselfRunsDirectly) {
    SerialTaskQueue queue("test.reentrant");
    std::vector<std::string> steps;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        steps.push_back("outer");
        // A nested sync that queued its task and waited would block the very thread that has to
        // run it. It must run in place, which puts "inner" between "outer" and "after".
        queue.sync([&] { steps.push_back("inner"); });
        steps.push_back("after");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.syncResult([] { return 42; }), 42);
}

TEST(SerialTaskQueueTest, QueueSpecificMarkerTellsQueuesApart) {
    SerialTaskQueue first("test.first");
    SerialTaskQueue second("test.second");
    bool firstSeesSecond = true;
    bool secondSeesItself = false;
    first.sync([&] {
        firstSeesSecond = second.isCurrent();
        // While this runs, the task of the first queue is still waiting for it. The marker must
        // name the queue running the innermost task, so first.isCurrent() is false here.
        second.sync([&] { secondSeesItself = second.isCurrent() && !first.isCurrent(); });
    });
    EXPECT_FALSE(firstSeesSecond);
    EXPECT_TRUE(secondSeesItself);
}

TEST(SerialTaskQueueTest, DelayedTasksRunInDueOrderAndCancelledOnesNever) {
    SerialTaskQueue queue("test.delayed");
    std::vector<int> order;
    Latch done;
    // Queued in the order 60 ms, 20 ms, 30 ms, immediate, so the expected 1, 2, 3 can only come
    // from sorting by due time. The cancelled 20 ms task would show up as 99 between 1 and 2.
    queue.asyncAfter(60ms, [&] { order.push_back(3); done.countUp(); });
    auto cancelled = queue.asyncAfter(20ms, [&] { order.push_back(99); });
    queue.asyncAfter(30ms, [&] { order.push_back(2); });
    queue.async([&] { order.push_back(1); });
    cancelled.cancel();
    ASSERT_TRUE(done.waitFor(1));
    // The latch is raised inside the last task; this waits until that task has returned as well.
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(cancelled.isCancelled());
}

TEST(SerialTaskQueueTest, PendingTasksAreDroppedWhenTheQueueGoes) {
    std::atomic<bool> ran{false};
    {
        SerialTaskQueue queue("test.dropped");
        // The delay far outlasts the scope, so the task is still pending when the queue is
        // destroyed. The flag lives outside the scope and can be read afterwards.
        queue.asyncAfter(10s, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(SerialTaskQueueTest, AQueueReleasedByItsOwnTaskShutsDownSafely) {
    auto queue = std::make_shared<SerialTaskQueue>("test.self");
    std::weak_ptr<SerialTaskQueue> watcher = queue;
    Latch othersLetGo;
    Latch released;
    // The task owns a reference to the queue that runs it. The lambda is mutable so that it can
    // give that reference up.
    queue->async([keep = queue, &othersLetGo, &released]() mutable {
        // Holds the task until the test has dropped its own reference; otherwise the reset below
        // would not be the last one.
        othersLetGo.waitFor(1);
        keep.reset();  // the last reference goes on the queue's own thread
        // Runs after the queue's destructor, through references stored in the closure. The closure
        // must therefore outlive the queue, and the destructor cannot wait for the thread it is
        // running on.
        released.countUp();
    });
    queue.reset();
    othersLetGo.countUp();
    EXPECT_TRUE(released.waitFor(1));
    EXPECT_TRUE(watcher.expired());
}

TEST(StrandTaskQueueTest, EachStrandIsSerialWhileStrandsShareThePool) {
    boost::asio::thread_pool pool(2);
    std::vector<std::unique_ptr<StrandTaskQueue>> strands;
    for (int s = 0; s < 4; ++s) strands.push_back(std::make_unique<StrandTaskQueue>("test.strand", pool));
    std::vector<std::vector<int>> orders(strands.size());
    // One counter per strand, because tasks of different strands are allowed to overlap.
    std::vector<std::atomic<int>> running(strands.size());
    std::atomic<bool> overlapped{false};
    std::atomic<bool> markerRight{true};
    for (int i = 0; i < 200; ++i) {
        for (std::size_t s = 0; s < strands.size(); ++s) {
            strands[s]->async([&, s, i] {
                if (running[s].fetch_add(1) != 0) overlapped = true;
                // Besides its own marker, a task checks that of the next strand, wrapping round:
                // strand 3 looks at strand 0.
                if (!strands[s]->isCurrent() || strands[(s + 1) % strands.size()]->isCurrent()) markerRight = false;
                orders[s].push_back(i);
                running[s].fetch_sub(1);
            });
        }
    }
    for (auto& strand : strands) strand->sync([] {});
    for (const auto& order : orders) {
        ASSERT_EQ(order.size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(markerRight);

    // Two strands do run side by side.
    Latch bothIn;
    Latch finished;
    for (int s = 0; s < 2; ++s) {
        strands[s]->async([&] {
            bothIn.countUp();
            // Succeeds only if both tasks are inside together. If the strands took turns, the
            // first would time out at a count of 1 and only the second would see 2, leaving
            // finished at 1.
            if (bothIn.waitFor(2)) finished.countUp();
        });
    }
    EXPECT_TRUE(finished.waitFor(2));
}

TEST(StrandTaskQueueTest, SyncDelaysCancelsAndDropsLikeASerialQueue) {
    boost::asio::thread_pool pool(2);
    StrandTaskQueue strand("test.strand", pool);
    std::vector<std::string> steps;
    strand.sync([&] {
        steps.push_back("outer");
        strand.sync([&] { steps.push_back("inner"); });
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_FALSE(strand.isCurrent());
    EXPECT_EQ(strand.syncResult([] { return 42; }), 42);

    std::vector<int> order;
    Latch done;
    strand.asyncAfter(60ms, [&] { order.push_back(3); done.countUp(); });
    auto cancelled = strand.asyncAfter(20ms, [&] { order.push_back(99); });
    strand.asyncAfter(30ms, [&] { order.push_back(2); });
    strand.async([&] { order.push_back(1); });
    cancelled.cancel();
    ASSERT_TRUE(done.waitFor(1));
    strand.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Pending work is dropped, and released, with the queue.
    auto captured = std::make_shared<int>(0);
    // A weak reference shows when the task object itself is destroyed, not merely that it did not
    // run.
    std::weak_ptr<int> watcher = captured;
    std::atomic<bool> ran{false};
    {
        StrandTaskQueue doomed("test.doomed", pool);
        doomed.asyncAfter(10s, [&ran, captured] { ran = true; });
        // Leaves the copy inside the pending task as the only owner, so the watcher expires
        // exactly when that task is destroyed.
        captured.reset();
    }
    std::atomic<bool> released{false};
    // Polls for up to 500 rounds of 1 ms, so the test also accepts a task that is released shortly
    // after the strand's destructor returns.
    for (int i = 0; i < 500 && !released; ++i) {
        released = watcher.expired();
        if (!released) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(released);
    EXPECT_FALSE(ran);
}

TEST(StrandTaskQueueTest, AStrandReleasedByItsOwnTaskShutsDownSafely) {
    boost::asio::thread_pool pool(2);
    auto strand = std::make_shared<StrandTaskQueue>("test.self", pool);
    std::weak_ptr<StrandTaskQueue> watcher = strand;
    Latch othersLetGo;
    Latch released;
    std::atomic<bool> ranAfter{false};
    strand->async([keep = strand, &othersLetGo, &released]() mutable {
        othersLetGo.waitFor(1);
        keep.reset();  // the last reference goes on the strand itself
        released.countUp();
    });
    // Queued behind the task that destroys the strand, so it must be dropped and not run on the
    // pool afterwards.
    strand->async([&] { ranAfter = true; });
    strand.reset();
    othersLetGo.countUp();
    EXPECT_TRUE(released.waitFor(1));
    EXPECT_TRUE(watcher.expired());

    // The same from a task that sync runs in place on the caller's thread.
    auto inPlace = std::make_shared<StrandTaskQueue>("test.in-place", pool);
    std::weak_ptr<StrandTaskQueue> inPlaceWatcher = inPlace;
    StrandTaskQueue* const caller = inPlace.get();
    // The raw pointer holds no reference, so this reset destroys the strand while its own sync is
    // still on the stack. That sync must return without using the strand's members again.
    caller->sync([&inPlace] { inPlace.reset(); });
    EXPECT_TRUE(inPlaceWatcher.expired());

    // Once the pool is joined nothing can set ranAfter any more, so the check below is final.
    pool.join();
    EXPECT_FALSE(ranAfter);
}

TEST(StrandTaskQueueTest, SyncRunsInPlaceOnAnIdleStrandAndBehindQueuedWorkOtherwise) {
    boost::asio::thread_pool pool(2);
    StrandTaskQueue strand("test.strand", pool);
    std::thread::id ranOn;
    bool currentInside = false;
    strand.sync([&] {
        ranOn = std::this_thread::get_id();
        currentInside = strand.isCurrent();
    });
    // Equal ids show that the idle strand borrowed the calling thread and did not go through the
    // pool.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(currentInside);

    // Behind a running task: the sync waits for it, then runs, in order.
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto note = [&](const char* step) {
        std::lock_guard lock(orderMutex);
        order.emplace_back(step);
    };
    Latch blockerStarted;
    Latch releaseBlocker;
    strand.async([&] {
        blockerStarted.countUp();
        // Keeps the strand busy until the test has seen that the sync from the other thread does
        // not return.
        releaseBlocker.waitFor(1);
        note("queued first");
    });
    ASSERT_TRUE(blockerStarted.waitFor(1));
    std::atomic<bool> syncReturned{false};
    std::thread caller([&] {
        strand.sync([&] { note("sync"); });
        syncReturned = true;
    });
    // Gives the caller time to reach its sync. A slow start only weakens the check below; it
    // cannot make it fail wrongly.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(syncReturned);
    releaseBlocker.countUp();
    caller.join();
    EXPECT_EQ(order, (std::vector<std::string>{"queued first", "sync"}));

    // A task posted while a sync runs in place waits for it.
    Latch inSync;
    Latch leaveSync;
    std::thread holder([&] {
        // Occupies the strand from a thread outside the pool. Both pool threads are free, so only
        // the strand's own ordering can hold back the task posted next.
        strand.sync([&] {
            inSync.countUp();
            leaveSync.waitFor(1);
            note("held sync");
        });
    });
    ASSERT_TRUE(inSync.waitFor(1));
    Latch postedRan;
    strand.async([&] {
        note("posted during sync");
        postedRan.countUp();
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(postedRan.count(), 0);
    leaveSync.countUp();
    holder.join();
    ASSERT_TRUE(postedRan.waitFor(1));
    // Safe to read without orderMutex: the holder is joined, and the posted task adds its note
    // before it raises the latch.
    EXPECT_EQ(order.back(), "posted during sync");
}

TEST(StrandTaskQueueTest, ReleasingAStrandWaitsForItsRunningTaskOnlyWhenThatRunsElsewhere) {
    // Released by a task of another strand on a one-thread pool: nothing of
    // the released strand can be running, so the release must not wait for
    // the pool (it would wait for itself).
    auto* pool = new boost::asio::thread_pool(1);
    // The pool is a bare heap object because the destructor of a local one would join its threads,
    // which would hang the test if the release below got stuck.
    auto first = std::make_unique<StrandTaskQueue>("test.first", *pool);
    auto second = std::make_unique<StrandTaskQueue>("test.second", *pool);
    // Gives the second strand pending work, so its release has something to drop.
    second->asyncAfter(10s, [] {});
    Latch released;
    first->async([&] {
        // Runs on the pool's only thread, so waiting here for anything else on that pool could
        // never end.
        second.reset();
        released.countUp();
    });
    if (!released.waitFor(1)) {
        (void)first.release();  // its pool thread is stuck; leave both behind
        FAIL() << "releasing a strand from a task of the same one-thread pool never returned";
    }
    // The strand goes before the pool it was built on.
    first.reset();
    pool->join();
    delete pool;

    // Released from outside while one of its tasks runs: the release returns
    // only after that task, and no later task starts.
    boost::asio::thread_pool twoThreads(2);
    auto busy = std::make_unique<StrandTaskQueue>("test.busy", twoThreads);
    Latch started;
    std::atomic<bool> taskFinished{false};
    std::atomic<bool> laterTaskRan{false};
    busy->async([&] {
        started.countUp();
        // Keeps the task running well into the reset below; a release that did not wait would find
        // taskFinished still false.
        std::this_thread::sleep_for(50ms);
        taskFinished = true;
    });
    busy->async([&] { laterTaskRan = true; });
    ASSERT_TRUE(started.waitFor(1));
    busy.reset();
    EXPECT_TRUE(taskFinished);
    // Lets anything left in the pool run out first, so that a later task which wrongly survived
    // would be seen.
    twoThreads.join();
    EXPECT_FALSE(laterTaskRan);
}

TEST(RepeatingTimerTest, FiresAfterTheFirstDelayThenEveryIntervalUntilCancelled) {
    auto queue = std::make_shared<SerialTaskQueue>("test.timer");
    RepeatingTimer timer;
    Latch ticks;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstTick{};
    // Starts the timer from a task of its queue, the same queue whose syncs below are used to wait
    // for a tick to finish.
    queue->sync([&] {
        timer.start(queue, 50ms, 10ms, [&] {
            // The count is still 0 only in the first tick, as it is raised on the next line.
            if (ticks.count() == 0) firstTick = std::chrono::steady_clock::now() - started;
            ticks.countUp();
            // Cancels from inside the timer's own callback, which must stop the fourth tick.
            if (ticks.count() == 3) timer.cancel();
        });
    });
    ASSERT_TRUE(ticks.waitFor(3));
    // The wait above can end between the third countUp and the cancel; this lets that tick finish.
    queue->sync([] {});
    // Five intervals of 10 ms: a timer that was still running would push the count past 3.
    std::this_thread::sleep_for(50ms);
    queue->sync([] {});
    EXPECT_EQ(ticks.count(), 3);
    // Only a lower bound, since a loaded machine can delay a tick but must not make it early. The
    // clock was read before start, so the measured time includes the full delay.
    EXPECT_GE(firstTick, 50ms);
}

TEST(WeakCallbackTest, DoesNothingOnceTheOwnerIsGone) {
    struct Owner {
        int calls = 0;
    };
    auto owner = std::make_shared<Owner>();
    auto callback = weakCallback(std::weak_ptr<Owner>(owner), [](Owner& self, int amount) { self.calls += amount; });
    callback(2);
    EXPECT_EQ(owner->calls, 2);
    std::weak_ptr<Owner> watcher = owner;
    owner.reset();
    callback(5);  // must not touch freed memory (ASan checks this)
    // Expiry also shows that the callback kept no strong reference to the owner.
    EXPECT_TRUE(watcher.expired());
}

TEST(WeakCallbackTest, WeakBindPassesBoundThenCallArgumentsWhileTheOwnerLives) {
    struct Owner {
        std::vector<std::string> seen;
        void note(const std::string& source, int bytes) { seen.push_back(source + ":" + std::to_string(bytes)); }
    };
    auto owner = std::make_shared<Owner>();
    std::string source = "microphone";
    auto callback = weakBind(std::weak_ptr<Owner>(owner), &Owner::note, std::move(source));
    // The bound "microphone" comes first and the call's 320 second, giving "microphone:320".
    callback(320);
    callback(640);  // bound arguments are copies, so every call sees them
    // A callable that is not a member gets the owner by reference first, then the bound 1 and the
    // call's 2, which it adds to 3.
    auto lambda = weakBind(std::weak_ptr<Owner>(owner), [](Owner& self, int first, int second) {
        self.seen.push_back(std::to_string(first + second));
    }, 1);
    lambda(2);
    EXPECT_EQ(owner->seen, (std::vector<std::string>{"microphone:320", "microphone:640", "3"}));

    std::weak_ptr<Owner> watcher = owner;
    owner.reset();
    callback(960);  // must not touch freed memory (ASan checks this)
    lambda(4);
    EXPECT_TRUE(watcher.expired());
}

namespace {
// Counts its copies, so a test can tell a moved buffer from a copied one.
struct CopyCounted {
    explicit CopyCounted(int* counter) : copies(counter) {}
    CopyCounted(const CopyCounted& other) : copies(other.copies) { ++*copies; }
    // Moving takes over the counter pointer without counting, and leaves it set in the source too.
    CopyCounted(CopyCounted&&) noexcept = default;
    // With assignment deleted, a buffer can only be passed on by construction, where a copy is
    // counted.
    CopyCounted& operator=(const CopyCounted&) = delete;
    CopyCounted& operator=(CopyCounted&&) = delete;
    int* copies;
};
}  // namespace

TEST(WeakBindOnceTest, MovesTheBoundArgumentIntoTheCallThroughAQueuedTask) {
    struct Owner {
        int received = 0;
        // Takes the buffer by value, so even the last step into the parameter has to be a move.
        // With the counter pointer set, the result is 41 + 1 = 42.
        void take(CopyCounted buffer, int offset) { received = offset + (buffer.copies ? 1 : 0); }
    };
    int copies = 0;
    auto owner = std::make_shared<Owner>();
    CopyCounted buffer(&copies);
    // Storing the callable in a Task must not copy the buffer either; both the wrapping and the
    // call count towards the check for 0 copies.
    Task task = weakBindOnce(std::weak_ptr<Owner>(owner), &Owner::take, std::move(buffer), 41);
    task();
    EXPECT_EQ(owner->received, 42);
    EXPECT_EQ(copies, 0);

    // Once the owner is gone the task does nothing and touches nothing.
    Task late = weakBindOnce(std::weak_ptr<Owner>(owner), &Owner::take, CopyCounted(&copies), 1);
    owner.reset();
    late();
    EXPECT_EQ(copies, 0);
}

namespace {
// Linux lists one directory entry per thread of the process under this path. The number is a
// snapshot and includes threads the test did not start.
int threadsOfThisProcess() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}
}  // namespace

TEST(ConcurrentTaskQueueTest, StartsItsThreadsWithTheFirstTask) {
    const int before = threadsOfThisProcess();
    ConcurrentTaskQueue queue("test.idle", 3);
    // Constructing the queue must not start a thread yet.
    EXPECT_EQ(threadsOfThisProcess(), before);
    Latch ran;
    queue.async([&] { ran.countUp(); });
    ASSERT_TRUE(ran.waitFor(1));
    // At least: a sanitizer may start a helper thread of its own with them.
    EXPECT_GE(threadsOfThisProcess(), before + 3);
}

TEST(ConcurrentTaskQueueTest, RunsTasksSideBySide) {
    ConcurrentTaskQueue queue("test.pool", 2);
    std::mutex mutex;
    std::condition_variable bothIn;
    int inside = 0;
    Latch finished;
    for (int i = 0; i < 2; ++i) {
        queue.async([&] {
            EXPECT_TRUE(queue.isCurrent());
            std::unique_lock lock(mutex);
            ++inside;
            bothIn.notify_all();
            // Only returns when the other task is running at the same time.
            if (bothIn.wait_for(lock, 5s, [&] { return inside == 2; })) finished.countUp();
        });
    }
    EXPECT_TRUE(finished.waitFor(2));
}

TEST(SerialTaskQueueTest, HoldsAThreadOnlyWhileItHasWorkAndAFewSecondsAfter) {
    // A sanitizer starts a helper thread of its own with the process's first
    // new thread: make one first, so that only the queue's thread counts.
    std::thread([] {}).join();
    const int before = threadsOfThisProcess();
    SerialTaskQueue queue("test.lazy");
    EXPECT_EQ(threadsOfThisProcess(), before);

    Latch ran;
    std::atomic<bool> current{false};
    queue.async([&] {
        current = queue.isCurrent();
        ran.countUp();
    });
    ASSERT_TRUE(ran.waitFor(1));
    EXPECT_TRUE(current);
    EXPECT_GE(threadsOfThisProcess(), before + 1);

    // Idle past the linger: the thread ends.
    const auto idleSince = std::chrono::steady_clock::now();
    // Polls because the moment the idle thread ends is not exact; the 10 s limit keeps a thread
    // that never ends from hanging the test.
    while (threadsOfThisProcess() > before && std::chrono::steady_clock::now() - idleSince < 10s) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(threadsOfThisProcess(), before);

    // The next tasks start another and keep their order and the marker,
    // a sync and a delayed one included.
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.asyncAfter(20ms, [&] {
        order.push_back(3);
        current = queue.isCurrent();
        ran.countUp();
    });
    // Queued after the immediate task and before the delayed one is due, so it adds 2 between 1
    // and 3 even though the queue has just had to start a new thread.
    queue.sync([&] { order.push_back(2); });
    // The latch already stands at 1 from the first task, so 2 means the delayed one has run.
    ASSERT_TRUE(ran.waitFor(2));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(current);
}

TEST(SerialTaskQueueTest, AQueueWhoseIoContextIsHandedOutKeepsItsThread) {
    // A sanitizer starts a helper thread of its own with the process's first
    // new thread: make one first, so that only the queue's thread counts.
    std::thread([] {}).join();
    const int before = threadsOfThisProcess();
    SerialTaskQueue queue("test.server");
    // Work posted straight to this context bypasses the queue's own async, so after handing it out
    // the queue cannot rely on async to start a thread again.
    auto& io = queue.ioContext();
    Latch ran;
    // Posted straight to the io_context, as a socket's handler is.
    boost::asio::post(io, [&] { ran.countUp(); });
    ASSERT_TRUE(ran.waitFor(1));
    std::this_thread::sleep_for(2500ms);
    // Exactly one thread more than before: the queue's thread is still there after the idle
    // stretch, ready for the handler posted next.
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
    boost::asio::post(io, [&] { ran.countUp(); });
    EXPECT_TRUE(ran.waitFor(2));
}
