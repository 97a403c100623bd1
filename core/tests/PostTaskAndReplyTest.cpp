/*
 * Checks postTaskAndReply(): a task runs on a worker queue, and its result goes to a reply on the
 * origin queue as long as the owner, held weakly, is alive. Most tests run on virtual time, where
 * nothing happens before runUntilIdle(), so a test can remove the owner or a queue at an exact
 * point between the steps. The last test uses two real threads and relies on the order of the
 * serial queues instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/PostTaskAndReply.h"
#include "core/SerialTaskQueue.h"
#include "core/VirtualScheduler.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

struct Owner {
    std::vector<std::string> replies;
};

// Says where it was destroyed.
struct DestructionProbe {
    explicit DestructionProbe(const TaskQueue** where) : destroyedOn(where) {}
    DestructionProbe(const DestructionProbe&) = delete;
    DestructionProbe& operator=(const DestructionProbe&) = delete;
    // Writes null when the thread runs no queue's task. The pointer it writes through must outlive
    // the probe.
    ~DestructionProbe() { *destroyedOn = TaskQueue::current(); }
    const TaskQueue** destroyedOn;
};

// Counts how it travels.
struct Counted {
    Counted() = default;
    // The counts travel with the value: a new object starts from its source's totals, so a copy
    // made anywhere on the way still shows at the end. Assignment is deleted, so every step goes
    // through a counting constructor.
    Counted(const Counted& other) : copies(other.copies + 1), moves(other.moves) {}
    Counted(Counted&& other) noexcept : copies(other.copies), moves(other.moves + 1) {}
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;
    int copies = 0;
    int moves = 0;
};

// The test thread drives both queues. owner is the only strong reference, so resetting it destroys
// the Owner at once.
struct Fixture {
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> origin = scheduler.makeSerialQueue("origin");
    std::shared_ptr<TaskQueue> worker = scheduler.makeSerialQueue("worker");
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
};

}  // namespace

TEST(PostTaskAndReplyTest, TheTaskRunsOnItsQueueAndTheReplyLaterOnTheOriginQueue) {
    Fixture f;
    std::vector<std::string> order;
    f.origin->async([&] {
        postTaskAndReply(
            *f.worker, f.origin, std::weak_ptr(f.owner),
            [&] {
                order.push_back(f.worker->isCurrent() ? "task on worker" : "task elsewhere");
                return 42;
            },
            [&](Owner& self, int answer) {
                order.push_back(f.origin->isCurrent() ? "reply on origin" : "reply elsewhere");
                self.replies.push_back(std::to_string(answer));
            });
        // The task and the reply are only queued at this point, so "posted" must come first in the
        // order.
        order.push_back("posted");
    });
    // One call covers both hops, since it also runs the tasks that tasks post for now.
    f.scheduler.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "task on worker", "reply on origin"}));
    EXPECT_EQ(f.owner->replies, std::vector<std::string>{"42"});

    // A task that returns nothing: the reply takes the owner only.
    postTaskAndReply(*f.worker, f.origin, std::weak_ptr(f.owner), [] {},
                     [&](Owner& self) { self.replies.push_back(f.origin->isCurrent() ? "done on origin" : "elsewhere"); });
    // Still the one reply from the first half; this call came from outside any queue.
    EXPECT_EQ(f.owner->replies.size(), 1u) << "nothing runs inside the call";
    f.scheduler.runUntilIdle();
    EXPECT_EQ(f.owner->replies.back(), "done on origin");
}

TEST(PostTaskAndReplyTest, WhatIsLeftIsDroppedOnceTheOwnerOrTheOriginQueueIsGone) {
    // One row per moment at which something disappears, with what must still run and where the
    // reply's captures must be destroyed.
    struct Case {
        const char* name;
        bool ownerGoneBeforeTask;
        bool ownerGoneBeforeReply;
        bool originGoneBeforeReply;
        bool expectTask;
        bool expectReply;
        const char* expectReplyDestroyedOn;  // the queue's label
    };
    // The reply belongs to the origin queue even when it is skipped, so its captures end there.
    // Only when that queue is gone do they end on the worker.
    const Case cases[] = {
        {"owner alive", false, false, false, true, true, "origin"},
        {"owner gone before the task", true, false, false, false, false, "origin"},
        {"owner gone between task and reply", false, true, false, true, false, "origin"},
        {"origin queue gone meanwhile", false, false, true, true, false, "worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::weak_ptr<Owner> watched = f.owner;
        bool taskRan = false;
        int replies = 0;
        const TaskQueue* taskDestroyedOn = nullptr;
        const TaskQueue* replyDestroyedOn = nullptr;
        const TaskQueue* const workerQueue = f.worker.get();
        postTaskAndReply(
            *f.worker, f.origin, std::weak_ptr(f.owner),
            [&, probe = std::make_shared<DestructionProbe>(&taskDestroyedOn)] {
                taskRan = true;
                // Runs inside the task, so the task has already started and only the reply is left
                // to be dropped.
                if (c.ownerGoneBeforeReply) f.owner.reset();
                if (c.originGoneBeforeReply) f.origin.reset();
            },
            [&, probe = std::make_shared<DestructionProbe>(&replyDestroyedOn)](Owner&) { ++replies; });
        // Nothing has run yet, so the owner is gone before the worker reaches the task.
        if (c.ownerGoneBeforeTask) {
            f.owner.reset();
            EXPECT_TRUE(watched.expired()) << "the pending pair keeps no owner alive";
        }
        f.scheduler.runUntilIdle();
        EXPECT_EQ(taskRan, c.expectTask);
        EXPECT_EQ(replies, c.expectReply ? 1 : 0);
        EXPECT_EQ(taskDestroyedOn, workerQueue) << "the task ends on its own queue";
        // Must stop the case here: the next check reads the label through this pointer.
        ASSERT_NE(replyDestroyedOn, nullptr) << "the reply is destroyed, run or not";
        EXPECT_EQ(replyDestroyedOn->label(), c.expectReplyDestroyedOn);
        EXPECT_EQ(f.scheduler.pendingTaskCount(), 0u);
    }
}

TEST(PostTaskAndReplyTest, TheResultIsMovedIntoTheReplyNeverCopied) {
    Fixture f;
    std::optional<Counted> arrived;
    postTaskAndReply(*f.worker, f.origin, std::weak_ptr(f.owner), [] { return Counted{}; },
                     [&](Owner&, Counted result) { arrived.emplace(std::move(result)); });
    f.scheduler.runUntilIdle();
    ASSERT_TRUE(arrived);
    // The emplace in the reply is itself a move, so moves is at least 1; how many more the way
    // takes is left open.
    EXPECT_EQ(arrived->copies, 0);
    EXPECT_GE(arrived->moves, 1);

    // A result, a task and a reply that cannot be copied at all.
    std::unique_ptr<int> unique;
    // The unique_ptr captures make both lambdas move-only, so this compiles only if neither is
    // copied. The task turns 7 into 7 * 6 = 42.
    auto captured = std::make_unique<int>(7);
    postTaskAndReply(
        *f.worker, f.origin, std::weak_ptr(f.owner),
        [value = std::move(captured)] { return std::make_unique<int>(*value * 6); },
        [&, keep = std::make_unique<int>(0)](Owner&, std::unique_ptr<int>&& result) { unique = std::move(result); });
    f.scheduler.runUntilIdle();
    ASSERT_TRUE(unique);
    EXPECT_EQ(*unique, 42);
}

// On real threads: the owner lives on one queue and is let go there while
// answers are still out.
TEST(PostTaskAndReplyTest, OnRealThreadsRepliesComeInOrderOnTheOriginQueueUntilTheOwnerIsGone) {
    // What the queues' threads touch outlives them: the queues, declared
    // last, join their threads first.
    std::promise<std::vector<std::string>> repliedBeforeRelease;
    auto replies = repliedBeforeRelease.get_future();
    std::promise<void> drained;
    std::atomic<int> tasksRun{0};
    std::atomic<int> repliesRun{0};
    constexpr int half = 100;
    auto owner = std::make_shared<Owner>();
    auto origin = std::make_shared<SerialTaskQueue>("origin");
    auto worker = std::make_shared<SerialTaskQueue>("worker");
    // Posting from a task of the origin queue holds back every reply until this task ends, so all
    // 200 pairs are queued before the first reply can run. It also keeps owner in use on that
    // queue alone.
    origin->async([&] {
        auto post = [&](int i) {
            postTaskAndReply(
                *worker, origin, std::weak_ptr(owner),
                [&tasksRun, i] {
                    ++tasksRun;
                    return std::to_string(i);
                },
                [&origin, &repliesRun](Owner& self, std::string answer) {
                    ++repliesRun;
                    self.replies.push_back(origin->isCurrent() ? answer : "off the origin queue");
                });
        };
        // The worker runs in order, so the marker task after this loop posts to the origin queue
        // behind replies 0 to 99 and ahead of any later one.
        for (int i = 0; i < half; ++i) post(i);
        // Queued behind the first half's replies and ahead of the second's.
        worker->async([&] {
            origin->async([&] {
                // Copies the replies on the queue that fills them, then lets the owner go in the
                // same task, so no reply can fall in between.
                repliedBeforeRelease.set_value(owner->replies);
                owner.reset();
            });
        });
        for (int i = half; i < 2 * half; ++i) post(i);
    });
    // The time limit turns a lost reply into a failure instead of a hang.
    ASSERT_EQ(replies.wait_for(10s), std::future_status::ready);
    const auto seen = replies.get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(half));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::to_string(i)) << "in order, on the origin queue";
    // Whatever is left drains without the owner: no reply runs any more.
    worker->async([&] { origin->async([&] { drained.set_value(); }); });
    // The marker took the same two hops behind all 200 pairs, so once it arrives no task or reply
    // is outstanding and the counters are final.
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(repliesRun.load(), half);
    // The first 100 tasks must run. Those of the second half run only if the worker gets to them
    // before the owner is released, so the total lies between 100 and 200.
    EXPECT_GE(tasksRun.load(), half);
}
