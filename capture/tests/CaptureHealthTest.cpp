/*
 * Drives CaptureHealth with made-up clock readings and source ages, so no audio runs and no test
 * waits. Each check takes the time now and the age of the microphone's and the system audio's last
 * delivery, and answers with an action, what is missing and an attempt number. Failed checks and
 * retryRebuildAfterStartFailure() draw on one budget of attempts, which a healthy check or reset()
 * refills. The cases cover the limits of the ages, the settling time after a restart, the spending
 * of the budget, and the rebuild request that is taken once.
 */
#include <gtest/gtest.h>

#include <optional>

#include "capture/CaptureHealth.h"

using namespace kestova;
using namespace std::chrono_literals;
using Action = CaptureHealth::Check::Action;

namespace {

// Large enough that taking a case's restart age from it cannot wrap the unsigned time: 10 s ago is
// 90'000'000'000.
constexpr CaptureHealth::TimeNs kNow = 100'000'000'000;  // 100 s of uptime

std::uint64_t ns(std::chrono::nanoseconds duration) { return static_cast<std::uint64_t>(duration.count()); }

TEST(CaptureHealthTest, ChecksJudgeTheSourcesByTheirAges) {
    const CaptureHealth::Age none;
    struct Case {
        const char* name;
        bool hasSystemAudio;
        // Zero is a marker, not an age: it makes the test note a restart at time 0, which must
        // count as no restart.
        std::optional<std::chrono::nanoseconds> sinceRestart;  // absent: no restart seen
        CaptureHealth::Age microphoneAge;
        CaptureHealth::Age systemAudioAge;
        // Spent through retryRebuildAfterStartFailure() before the check, so a value above the
        // budget would stop the test at its ASSERT_TRUE.
        int attemptsBefore;
        Action action;
        bool microphoneMissing;
        bool systemAudioMissing;
        // Zero when the check spends nothing: healthy, settling and exhausted. Otherwise it counts
        // from 1 and equals attemptsAfter.
        int attempt;
        int attemptsAfter;
    };
    // The limits are exact: an age of 8 s is still healthy and 8001 ms is missing, while 6.9 s
    // after a restart still settles and 7 s no longer does. Settling leaves the count alone (2
    // stays 2), a healthy check clears it (3 becomes 0), and a spent budget stays at 7.
    const Case cases[] = {
        {"both delivered", true, std::nullopt, 1s, 1s, 3, Action::healthy, false, false, 0, 0},
        {"both at the limit", true, std::nullopt, 8s, 8s, 0, Action::healthy, false, false, 0, 0},
        {"restarted 6.9 s ago", true, 6900ms, none, none, 2, Action::settling, false, false, 0, 2},
        {"restarted 7 s ago", true, 7s, none, none, 0, Action::rebuildAll, true, true, 1, 1},
        {"restart at time zero counts as none", true, 0s, 1s, 1s, 1, Action::healthy, false, false, 0, 0},
        {"microphone silent past the limit", true, 10s, 8001ms, 1s, 0, Action::replaceMicrophone, true, false, 1, 1},
        {"microphone never delivered", true, std::nullopt, none, 1s, 4, Action::replaceMicrophone, true, false, 5,
         5},
        {"system audio stalled", true, std::nullopt, 1s, 9s, 0, Action::rebuildAll, false, true, 1, 1},
        {"both missing", true, std::nullopt, none, none, 6, Action::rebuildAll, true, true, 7, 7},
        {"budget spent", true, std::nullopt, none, 1s, 7, Action::exhausted, true, false, 0, 7},
        {"budget spent, then healthy", true, std::nullopt, 1s, 1s, 7, Action::healthy, false, false, 0, 0},
        {"no system-audio source: only the microphone", false, std::nullopt, 1s, none, 2, Action::healthy, false,
         false, 0, 0},
        {"no system-audio source, microphone missing", false, std::nullopt, none, none, 0,
         Action::replaceMicrophone, true, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureHealth health(c.hasSystemAudio);
        for (int i = 0; i < c.attemptsBefore; ++i) ASSERT_TRUE(health.retryRebuildAfterStartFailure());
        // Passes the marker on as time 0. Going through the subtraction, it would give kNow, a
        // restart this instant, and the check would settle.
        if (c.sinceRestart) health.noteRestart(*c.sinceRestart == 0s ? 0 : kNow - ns(*c.sinceRestart));
        const auto check = health.check(kNow, c.microphoneAge, c.systemAudioAge);
        EXPECT_EQ(check.action, c.action);
        EXPECT_EQ(check.microphoneMissing, c.microphoneMissing);
        EXPECT_EQ(check.systemAudioMissing, c.systemAudioMissing);
        EXPECT_EQ(check.attempt, c.attempt);
        EXPECT_EQ(health.attempts(), c.attemptsAfter);
    }
}

TEST(CaptureHealthTest, RecoveriesSpendTheBudgetAndAHealthyCheckFillsItAgain) {
    CaptureHealth health(true);
    for (int attempt = 1; attempt <= CaptureHealth::maxRecoveryAttempts; ++attempt) {
        const auto check = health.check(kNow, std::nullopt, 1s);
        EXPECT_EQ(check.action, Action::replaceMicrophone);
        EXPECT_EQ(check.attempt, attempt);
    }
    // The check that finds the budget spent takes nothing more from it, and nothing but the
    // healthy check below makes attempts available again.
    EXPECT_EQ(health.check(kNow, std::nullopt, 1s).action, Action::exhausted);
    EXPECT_FALSE(health.retryRebuildAfterStartFailure()) << "the rebuild after a loss draws on the same budget";
    EXPECT_EQ(health.check(kNow, 1s, 1s).action, Action::healthy);
    EXPECT_TRUE(health.retryRebuildAfterStartFailure());
    EXPECT_EQ(health.attempts(), 1);
}

TEST(CaptureHealthTest, ARequestedRebuildIsTakenOnceAndAResetForgetsEverything) {
    CaptureHealth health(true);
    EXPECT_FALSE(health.takeRequestedRebuild());
    health.requestRebuild();
    health.requestRebuild();
    EXPECT_TRUE(health.takeRequestedRebuild()) << "a burst is one rebuild";
    EXPECT_FALSE(health.takeRequestedRebuild());

    health.requestRebuild();
    health.noteRestart(kNow);
    ASSERT_TRUE(health.retryRebuildAfterStartFailure());
    health.reset();
    EXPECT_FALSE(health.takeRequestedRebuild());
    EXPECT_EQ(health.attempts(), 0);
    // With the restart at kNow still remembered, this check would settle, since no time has passed
    // since then.
    EXPECT_EQ(health.check(kNow, std::nullopt, std::nullopt).action, Action::rebuildAll)
        << "no restart is remembered to settle";
}

}  // namespace
