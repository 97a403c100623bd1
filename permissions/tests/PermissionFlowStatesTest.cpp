// The permission flow's legal moves, every pair of states from one table.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "core/QueueCheck.h"
#include "permissions/PermissionFlowStates.h"
#include "testsupport/TransitionTable.h"

using namespace kestova;

namespace {

TEST(PermissionFlowStatesTest, OnboardingMovesAreLegalExactlyAsTheTableSays) {
    using S = PermissionOnboardingState;
    // clang-format off
    const TransitionTable<S, 7> table{
        {S::notStarted, S::launching, S::startupWindowShown, S::incomplete, S::completed,
         S::runtimeStartRequested, S::stopped},
        {
            // to: notStarted launching startupWindowShown incomplete completed runtimeStartRequested stopped
            "xx....x",  // notStarted
            ".xxxx.x",  // launching
            "..xxx.x",  // startupWindowShown
            "...xx.x",  // incomplete
            "...xxxx",  // completed
            "...xxxx",  // runtimeStartRequested
            "......x",  // stopped
        }};
    // clang-format on
    expectTable(table);
}

TEST(PermissionFlowStatesTest, SystemAudioMovesAreLegalExactlyAsTheTableSays) {
    using S = SystemAudioFlowState;
    // clang-format off
    const TransitionTable<S, 6> table{
        {S::idle, S::awaitingReturnFromSettings, S::awaitingFallbackProbe, S::awaitingFallbackProbeAfterFocusLoss,
         S::probingFallback, S::fallbackRelaunchDue},
        {
            // to: idle awaitingReturnFromSettings awaitingFallbackProbe
            //     awaitingFallbackProbeAfterFocusLoss probingFallback fallbackRelaunchDue
            "xxx...",  // idle
            "xxx...",  // awaitingReturnFromSettings
            "xxxxx.",  // awaitingFallbackProbe
            "xxxxx.",  // awaitingFallbackProbeAfterFocusLoss
            "xxx.xx",  // probingFallback
            "xxx..x",  // fallbackRelaunchDue
        }};
    // clang-format on
    expectTable(table);
}

TEST(PermissionFlowStatesTest, TheCheckAbortsOnAnIllegalMoveInCheckedBuildsOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Legal moves, and staying put, pass in every build.
    checkTransition(PermissionOnboardingState::completed, PermissionOnboardingState::runtimeStartRequested);
    checkTransition(SystemAudioFlowState::probingFallback, SystemAudioFlowState::probingFallback);
    if constexpr (kDchecksEnabled) {
        EXPECT_DEATH(checkTransition(PermissionOnboardingState::stopped, PermissionOnboardingState::launching),
                     "illegal transition from stopped to launching");
        EXPECT_DEATH(checkTransition(SystemAudioFlowState::idle, SystemAudioFlowState::fallbackRelaunchDue),
                     "illegal transition from idle to fallbackRelaunchDue");
    } else {
        checkTransition(PermissionOnboardingState::stopped, PermissionOnboardingState::launching);
    }
}

}  // namespace
