// The permission flow's legal moves, every pair of states from one table.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "core/QueueCheck.h"
#include "permissions/PermissionFlowStates.h"

using namespace kestova;

namespace {

// Row: the state moved from; column: the state moved to, both in the
// enumeration's order. 'x' is a legal move, '.' an illegal one; the diagonal
// is no move and always legal.
template <class State, std::size_t Count>
struct TransitionTable {
    std::array<State, Count> states;
    std::array<std::string_view, Count> rows;
};

template <class State, std::size_t Count>
void expectTable(const TransitionTable<State, Count>& table) {
    // A state added to the enumeration without a row here fails this.
    EXPECT_EQ(toString(static_cast<State>(Count)), "") << "the table misses a state";
    for (std::size_t from = 0; from < Count; ++from) {
        ASSERT_EQ(table.states[from], static_cast<State>(from)) << "states in the enumeration's order";
        ASSERT_EQ(table.rows[from].size(), Count) << "row " << table.states[from];
        for (std::size_t to = 0; to < Count; ++to) {
            const bool legal = table.rows[from][to] == 'x';
            EXPECT_EQ(isLegalTransition(table.states[from], table.states[to]), legal)
                << table.states[from] << " -> " << table.states[to];
        }
    }
}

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
