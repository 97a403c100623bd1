#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ConcurrentTaskQueue.h"
#include "core/RepeatingTimer.h"
#include "core/SerialTaskQueue.h"
#include "core/WeakCallback.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until a condition holds.
class Latch {
public:
    void countUp() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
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
    int count_ = 0;
};

}  // namespace

TEST(SerialTaskQueueTest, RunsTasksInOrderOneAtATime) {
    SerialTaskQueue queue("test.order");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    queue.sync([] {});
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
        second.sync([&] { secondSeesItself = second.isCurrent() && !first.isCurrent(); });
    });
    EXPECT_FALSE(firstSeesSecond);
    EXPECT_TRUE(secondSeesItself);
}

TEST(SerialTaskQueueTest, DelayedTasksRunInDueOrderAndCancelledOnesNever) {
    SerialTaskQueue queue("test.delayed");
    std::vector<int> order;
    Latch done;
    queue.asyncAfter(60ms, [&] { order.push_back(3); done.countUp(); });
    auto cancelled = queue.asyncAfter(20ms, [&] { order.push_back(99); });
    queue.asyncAfter(30ms, [&] { order.push_back(2); });
    queue.async([&] { order.push_back(1); });
    cancelled.cancel();
    ASSERT_TRUE(done.waitFor(1));
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(cancelled.isCancelled());
}

TEST(SerialTaskQueueTest, PendingTasksAreDroppedWhenTheQueueGoes) {
    std::atomic<bool> ran{false};
    {
        SerialTaskQueue queue("test.dropped");
        queue.asyncAfter(10s, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(SerialTaskQueueTest, AQueueReleasedByItsOwnTaskShutsDownSafely) {
    auto queue = std::make_shared<SerialTaskQueue>("test.self");
    std::weak_ptr<SerialTaskQueue> watcher = queue;
    Latch othersLetGo;
    Latch released;
    queue->async([keep = queue, &othersLetGo, &released]() mutable {
        othersLetGo.waitFor(1);
        keep.reset();  // the last reference goes on the queue's own thread
        released.countUp();
    });
    queue.reset();
    othersLetGo.countUp();
    EXPECT_TRUE(released.waitFor(1));
    EXPECT_TRUE(watcher.expired());
}

TEST(RepeatingTimerTest, FiresAfterTheFirstDelayThenEveryIntervalUntilCancelled) {
    auto queue = std::make_shared<SerialTaskQueue>("test.timer");
    RepeatingTimer timer;
    Latch ticks;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstTick{};
    queue->sync([&] {
        timer.start(queue, 50ms, 10ms, [&] {
            if (ticks.count() == 0) firstTick = std::chrono::steady_clock::now() - started;
            ticks.countUp();
            if (ticks.count() == 3) timer.cancel();
        });
    });
    ASSERT_TRUE(ticks.waitFor(3));
    queue->sync([] {});
    std::this_thread::sleep_for(50ms);
    queue->sync([] {});
    EXPECT_EQ(ticks.count(), 3);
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
    callback(320);
    callback(640);  // bound arguments are copies, so every call sees them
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
