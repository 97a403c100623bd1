/*
 * Drives OneShotTimer on virtual time, so that deadlines can be checked to the millisecond without
 * waiting. A fixture supplies the scheduler, a serial queue and a log of which task fired at which
 * virtual millisecond. The tests start timers, move the clock and compare the log, covering a
 * single run, replacement, cancellation, destruction and a task that acts on its own timer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/OneShotTimer.h"
#include "core/VirtualScheduler.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

// The queue is made from the scheduler in its initializer, so the scheduler has to be declared
// first.
struct TimerFixture {
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> queue = scheduler.makeSerialQueue("timer");
    std::vector<std::string> fired;

    // The task keeps a pointer to this fixture and reads the clock when it runs, not when it is
    // made. Firing at 1,000,000,000 ns logs a as a@1000.
    Task record(std::string name) {
        return [this, name] { fired.push_back(name + "@" + std::to_string(scheduler.nowNs() / 1'000'000)); };
    }
};

}  // namespace

TEST(OneShotTimerTest, RunsOnceAtItsDelayOnItsQueue) {
    TimerFixture fixture;
    OneShotTimer timer;
    bool ranOnQueue = false;
    timer.start(fixture.queue, 1s, [&] {
        ranOnQueue = fixture.queue->isCurrent();
        fixture.record("a")();
    });
    EXPECT_TRUE(timer.isRunning());
    // One millisecond short of the deadline nothing may run; the next advance lands exactly on
    // 1000 ms, which counts as due.
    fixture.scheduler.advanceBy(999ms);
    EXPECT_TRUE(fixture.fired.empty());
    fixture.scheduler.advanceBy(1ms);
    EXPECT_EQ(fixture.fired, (std::vector<std::string>{"a@1000"}));
    EXPECT_TRUE(ranOnQueue);
    EXPECT_FALSE(timer.isRunning());
    fixture.scheduler.advanceBy(10s);
    EXPECT_EQ(fixture.fired.size(), 1u);
}

TEST(OneShotTimerTest, RestartCancelAndDestructionDropThePendingRun) {
    struct Case {
        const char* name;
        // Takes the optional itself, not the timer, so that a case can destroy the timer with
        // reset().
        std::function<void(TimerFixture&, std::optional<OneShotTimer>&)> at500ms;
        std::vector<std::string> expected;
    };
    // Delays count from the moment of the restart: 500 + 1000 gives b@1500, 500 + 2000 gives
    // a@2500 and 500 + 100 gives c@600. The first run, due at 1000, must not show up in any case.
    const std::vector<Case> cases = {
        {"restart replaces the pending task",
         [](TimerFixture& f, std::optional<OneShotTimer>& timer) { timer->start(f.queue, 1s, f.record("b")); },
         {"b@1500"}},
        {"restart with the same task moves its deadline",
         [](TimerFixture& f, std::optional<OneShotTimer>& timer) { timer->start(f.queue, 2s, f.record("a")); },
         {"a@2500"}},
        {"cancel", [](TimerFixture&, std::optional<OneShotTimer>& timer) { timer->cancel(); }, {}},
        {"destruction", [](TimerFixture&, std::optional<OneShotTimer>& timer) { timer.reset(); }, {}},
        {"cancel, then start again",
         [](TimerFixture& f, std::optional<OneShotTimer>& timer) {
             timer->cancel();
             timer->start(f.queue, 100ms, f.record("c"));
         },
         {"c@600"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TimerFixture fixture;
        std::optional<OneShotTimer> timer(std::in_place);
        timer->start(fixture.queue, 1s, fixture.record("a"));
        fixture.scheduler.advanceBy(500ms);
        testCase.at500ms(fixture, timer);
        fixture.scheduler.advanceBy(10s);
        EXPECT_EQ(fixture.fired, testCase.expected);
        // A dropped run must also leave the scheduler's list, not merely do nothing when it falls
        // due.
        EXPECT_EQ(fixture.scheduler.pendingTaskCount(), 0u);
    }
}

TEST(OneShotTimerTest, ItsTaskMayRestartOrDestroyItsOwnTimer) {
    TimerFixture fixture;
    OneShotTimer retry;
    int attempts = 0;
    // Captures itself by reference so it can hand itself to the timer again; attempt must
    // therefore outlive the pending runs. The third call starts nothing, which ends the chain.
    std::function<void()> attempt = [&] {
        ++attempts;
        fixture.record("attempt")();
        if (attempts < 3) retry.start(fixture.queue, 1s, attempt);
    };
    retry.start(fixture.queue, 1s, attempt);
    fixture.scheduler.advanceBy(10s);
    EXPECT_EQ(fixture.fired, (std::vector<std::string>{"attempt@1000", "attempt@2000", "attempt@3000"}));
    EXPECT_FALSE(retry.isRunning());

    auto owned = std::make_unique<OneShotTimer>();
    owned->start(fixture.queue, 1s, [&] {
        owned.reset();  // ASan checks the running task survives its timer
        fixture.record("released")();
    });
    fixture.scheduler.advanceBy(1s);
    // The clock already stood at 10000 ms after the first half of the test, so a 1 s delay ends at
    // 11000.
    EXPECT_EQ(fixture.fired.back(), "released@11000");
    EXPECT_EQ(owned, nullptr);
}
