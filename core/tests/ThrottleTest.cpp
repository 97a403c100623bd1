/*
 * Drives ThrottledCheck and RepeatedLogSummary on a VirtualScheduler, so intervals of seconds pass
 * without waiting. The tests queue their calls on the serial queue the object under test was
 * created with, then let them run with runUntilIdle or advanceBy. Expectations sit on both sides
 * of a deadline, which pins the exact millisecond at which work becomes due.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Log.h"
#include "core/RepeatedLogSummary.h"
#include "core/ThrottledCheck.h"
#include "core/VirtualScheduler.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

// Records each run as "<virtual ms>:<label>x<covered>".
struct CheckRecorder {
    VirtualScheduler& scheduler;
    std::vector<std::string> runs;

    ThrottledCheck::Run run(const std::string& label) {
        // The closure keeps a pointer to this recorder, so the recorder has to outlive any run
        // that can still fire.
        return [this, label](std::size_t covered) {
            runs.push_back(std::to_string(scheduler.nowNs() / 1'000'000) + ":" + label + "x" + std::to_string(covered));
        };
    }
};

}  // namespace

TEST(ThrottledCheckTest, BurstCostsTwoRunsAndTheLastTriggerIsAlwaysChecked) {
    VirtualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("q");
    auto check = ThrottledCheck::create(queue, scheduler.clock(), 1s);
    CheckRecorder recorder{scheduler};

    queue->async([&] {
        // All 1000 triggers arrive at 0 ms. The first runs at once and covers 1; the other 999
        // fold into one run at 1000 ms that uses the last trigger's closure, hence burst999x999.
        for (int i = 0; i < 1000; ++i) check->trigger(recorder.run("burst" + std::to_string(i)));
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(recorder.runs, (std::vector<std::string>{"0:burst0x1"}));

    scheduler.advanceBy(999ms);
    EXPECT_EQ(recorder.runs.size(), 1u);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(recorder.runs, (std::vector<std::string>{"0:burst0x1", "1000:burst999x999"}));

    // Inside the interval after the folded run: waits for its end again.
    scheduler.advanceBy(500ms);
    // Queued at 1500 ms, 500 ms after the folded run, so it is held until 2000 ms.
    queue->async([&] { check->trigger(recorder.run("late")); });
    scheduler.advanceBy(499ms);
    EXPECT_EQ(recorder.runs.size(), 2u);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(recorder.runs.back(), "2000:latex1");

    // A quiet interval later a trigger runs at once.
    scheduler.advanceBy(5s);
    queue->async([&] { check->trigger(recorder.run("quiet")); });
    scheduler.runUntilIdle();
    EXPECT_EQ(recorder.runs.back(), "7000:quietx1");
}

TEST(ThrottledCheckTest, PendingRunIsDroppedWithTheThrottle) {
    VirtualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("q");
    auto check = ThrottledCheck::create(queue, scheduler.clock(), 1s);
    CheckRecorder recorder{scheduler};
    queue->async([&] {
        check->trigger(recorder.run("a"));
        check->trigger(recorder.run("b"));
    });
    scheduler.runUntilIdle();
    // Run "b" is pending for 1000 ms here. Moving to 2000 ms passes that deadline and shows that
    // the queued work does not keep the throttle alive.
    check.reset();
    scheduler.advanceBy(2s);
    EXPECT_EQ(recorder.runs, (std::vector<std::string>{"0:ax1"}));
}

TEST(RepeatedLogSummaryTest, LogsABurstPerKeyAndSummarisesTheRestOncePerWindow) {
    VirtualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("q");
    CapturedLog log;
    auto summary = RepeatedLogSummary::create(queue, 10s, 3, [](const std::string& key, std::size_t omitted) {
        return "left out " + std::to_string(omitted) + " of " + key;
    });
    int admitted = 0;
    queue->async([&] {
        // The limit of 3 applies per key: "reset" gets 3 of 100 admitted and 97 left out, "eof"
        // gets both of its 2, which makes 5.
        for (int i = 0; i < 100; ++i) admitted += summary->admit("reset") ? 1 : 0;
        for (int i = 0; i < 2; ++i) admitted += summary->admit("eof") ? 1 : 0;
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(admitted, 5);
    EXPECT_TRUE(log.linesContaining("left out").empty());

    // The window ends at 10 s. "eof" stayed under its limit, so "reset" alone gets a summary line.
    scheduler.advanceBy(10s);
    EXPECT_EQ(log.linesContaining("left out"), (std::vector<std::string>{"left out 97 of reset"}));

    // A new window logs a new burst in full; a window with nothing left out
    // writes no summary.
    queue->async([&] { admitted += summary->admit("reset") ? 1 : 0; });
    scheduler.advanceBy(20s);
    EXPECT_EQ(admitted, 6);
    EXPECT_EQ(log.linesContaining("left out").size(), 1u);
}
