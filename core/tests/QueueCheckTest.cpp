#include <gtest/gtest.h>

#include "core/QueueCheck.h"
#include "core/SerialTaskQueue.h"
#include "core/VirtualScheduler.h"

using namespace kestova;

namespace {

struct Counter {
    std::shared_ptr<TaskQueue> queue;
    int value = 0;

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
        KESTOVA_DCHECK_ON_QUEUE(*queue);
        KESTOVA_DCHECK_ON_QUEUE(queue.get());
    });
    EXPECT_EQ(counter.value, 1);
}

TEST(QueueCheckTest, AbortsOffTheQueueInCheckedBuildsOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VirtualScheduler scheduler;
    Counter counter{scheduler.makeSerialQueue("check.owner")};
    auto other = scheduler.makeSerialQueue("check.other");
    if constexpr (kDchecksEnabled) {
        EXPECT_DEATH(counter.increment(), "queue check failed: not on queue \\(check.owner\\); running on no queue");
        EXPECT_DEATH(other->sync([&] { counter.increment(); }),
                     "queue check failed: not on queue \\(check.owner\\); running on check.other");
        EXPECT_DEATH(KESTOVA_DCHECK_ON_QUEUE(std::shared_ptr<TaskQueue>()), "not on .* \\(a null queue\\)");
    } else {
        counter.increment();
        other->sync([&] { counter.increment(); });
        EXPECT_EQ(counter.value, 2);
    }
}
