/*
 * Runs CaptureLifecycle::start on a virtual clock, with the attempt and the tear-down passed in as
 * lambdas that count their calls. Time moves through the scheduler alone, so the pauses between
 * attempts can be compared exactly and a stop can be placed in the middle of one. The checks tie
 * the return value, the log, the tear-downs and the generation together: a generation is active
 * while its attempt runs and stays so after a success, and the active value is 0 once a start has
 * failed or a stop has ended it.
 */
#include "capture/CaptureLifecycle.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/Log.h"
#include "core/VirtualScheduler.h"

namespace kestova {
namespace {

using namespace std::chrono_literals;
using Outcome = CaptureLifecycle::AttemptOutcome;

const std::string kRecoveredOnRetry = "MacCompanionApp: microphone capture start recovered on retry ";
const std::string kStartFailedAfterRetries = "MacCompanionApp: microphone capture start failed after retries";

// The last entry is the success, so startedAfter(2) gives retry, retry, started and succeeds on
// attempt 3.
std::deque<Outcome> startedAfter(std::size_t retries) {
    std::deque<Outcome> outcomes(retries, Outcome::retry);
    outcomes.push_back(Outcome::started);
    return outcomes;
}

TEST(CaptureLifecycleTest, AttemptsRetryNineHundredMillisecondsApartAndReportTheOutcome) {
    struct Case {
        const char* name;
        std::deque<Outcome> outcomes;  // then retry
        bool started;
        int attempts;
        // The pauses between attempts, 900 ms each: seven attempts have six of them, 6 x 900 =
        // 5400 ms, so no pause follows the last attempt.
        std::chrono::milliseconds elapsed;
        std::vector<std::string> log;
        int tearDowns;
    };
    const std::vector<Case> cases{
        {"first attempt", startedAfter(0), true, 1, 0ms, {}, 0},
        {"third attempt", startedAfter(2), true, 3, 1800ms, {kRecoveredOnRetry + "3"}, 0},
        {"seventh attempt", startedAfter(6), true, 7, 5400ms, {kRecoveredOnRetry + "7"}, 0},
        {"never", {}, false, 7, 5400ms, {kStartFailedAfterRetries}, 1},
        {"abandoned by the attempt", {Outcome::retry, Outcome::abandoned}, false, 2, 900ms, {kStartFailedAfterRetries}, 1},
    };
    // A copy, since the attempt below pops outcomes off its case's list.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        VirtualScheduler scheduler;
        CaptureLifecycle lifecycle("microphone");
        int attempts = 0;
        int tearDowns = 0;
        std::uint64_t seenGeneration = 0;

        const bool started = lifecycle.start(
            scheduler.clock(),
            [&](std::uint64_t generation) {
                ++attempts;
                seenGeneration = generation;
                // The generation has to be published before the attempt runs, so that work begun
                // inside it can already compare itself with the active one.
                EXPECT_EQ(lifecycle.activeGeneration()->load(), generation);
                // With nothing left in the list the attempt keeps asking for a retry, which takes
                // the empty list up to the limit of seven attempts.
                if (c.outcomes.empty()) return Outcome::retry;
                const Outcome next = c.outcomes.front();
                c.outcomes.pop_front();
                return next;
            },
            [&] { ++tearDowns; });

        EXPECT_EQ(started, c.started);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(scheduler.elapsed(), c.elapsed);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(tearDowns, c.tearDowns);
        EXPECT_EQ(lifecycle.isCurrent(seenGeneration), c.started);
        EXPECT_EQ(lifecycle.activeGeneration()->load(), c.started ? seenGeneration : 0u);
        // stop() tells whether it ended a running start, so it returns false after a failed one.
        EXPECT_EQ(lifecycle.stop(), c.started);
        EXPECT_FALSE(lifecycle.isCurrent(seenGeneration));
        EXPECT_EQ(lifecycle.activeGeneration()->load(), 0u);
    }
}

TEST(CaptureLifecycleTest, AStopDuringThePauseEndsTheStartQuietlyWithinOneSlice) {
    CapturedLog log;
    VirtualScheduler scheduler;
    CaptureLifecycle lifecycle("system audio");
    // Falls inside the first 900 ms pause. The start must notice it at 500 ms, not when the whole
    // pause is over.
    scheduler.globalQueue(Scheduler::QualityOfService::utility).asyncAfter(450ms, [&] { lifecycle.stop(); });
    int attempts = 0;
    int tearDowns = 0;

    EXPECT_FALSE(lifecycle.start(
        scheduler.clock(),
        [&](std::uint64_t) {
            ++attempts;
            return Outcome::retry;
        },
        [&] { ++tearDowns; }));

    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(scheduler.elapsed(), 500ms);
    EXPECT_EQ(tearDowns, 0) << "the stop tore down";
    EXPECT_TRUE(log.lines().empty());
}

TEST(CaptureLifecycleTest, AStartThatAStopOvertookAfterItsAttemptSucceededIsTornDown) {
    VirtualScheduler scheduler;
    CaptureLifecycle lifecycle("microphone");
    int tearDowns = 0;

    EXPECT_FALSE(lifecycle.start(
        scheduler.clock(),
        [&](std::uint64_t) {
            // The stop arrives while the attempt is still running, so a started outcome is not
            // enough: the start has to check its generation again and tear down what the attempt
            // built after the stop.
            lifecycle.stop();
            return Outcome::started;
        },
        [&] { ++tearDowns; }));

    EXPECT_EQ(tearDowns, 1);
}

TEST(CaptureLifecycleTest, AStartWhileRunningChangesNothing) {
    CapturedLog log;
    VirtualScheduler scheduler;
    CaptureLifecycle lifecycle("microphone");
    int attempts = 0;
    auto attempt = [&](std::uint64_t) {
        ++attempts;
        return Outcome::started;
    };
    ASSERT_TRUE(lifecycle.start(scheduler.clock(), attempt, [] {}));
    const auto generation = lifecycle.activeGeneration()->load();

    // The second start returns true without an attempt, and the generation is kept so that holders
    // of it remain current.
    EXPECT_TRUE(lifecycle.start(scheduler.clock(), attempt, [] {}));

    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(lifecycle.activeGeneration()->load(), generation);
    EXPECT_TRUE(lifecycle.isCurrent(generation));
}

}  // namespace
}  // namespace kestova
