// The mixed capture's supervision moves, every pair of states from one table.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "capture/CaptureSupervisionStates.h"
#include "testsupport/TransitionTable.h"

using namespace kestova;

namespace {

TEST(CaptureSupervisionStatesTest, RecoveryMovesAreLegalExactlyAsTheTableSays) {
    using S = CaptureRecoveryState;
    // clang-format off
    const TransitionTable<S, 5> table{
        {S::stopped, S::awaitingFirstStream, S::rebuildingBeforeFirstStream, S::hasStreamed, S::rebuildingAfterLoss},
        {
            // to: stopped awaitingFirstStream rebuildingBeforeFirstStream hasStreamed rebuildingAfterLoss
            "xx...",  // stopped
            "xxxx.",  // awaitingFirstStream
            "xxxx.",  // rebuildingBeforeFirstStream
            "x..xx",  // hasStreamed
            "x..xx",  // rebuildingAfterLoss
        }};
    // clang-format on
    expectTable(table);
}

TEST(CaptureSupervisionStatesTest, StartRoundMovesAreLegalExactlyAsTheTableSays) {
    using S = SourceStartRound;
    // clang-format off
    const TransitionTable<S, 7> table{
        {S::idle, S::awaitingBoth, S::awaitingSystemAudio, S::awaitingMicrophone,
         S::microphoneFailedAwaitingSystemAudio, S::started, S::failed},
        {
            // to: idle awaitingBoth awaitingSystemAudio awaitingMicrophone
            //     microphoneFailedAwaitingSystemAudio started failed
            "xx.x...",  // idle
            "xxxxx.x",  // awaitingBoth
            "xxxx.xx",  // awaitingSystemAudio
            "xx.x.xx",  // awaitingMicrophone
            "xx.xx.x",  // microphoneFailedAwaitingSystemAudio
            "xx.x.x.",  // started
            "xx.x..x",  // failed
        }};
    // clang-format on
    expectTable(table);
}

TEST(CaptureSupervisionStatesTest, OnlyAStreamedCaptureRecoversAndOnlyALostStreamRetriesItsRebuild) {
    using S = CaptureRecoveryState;
    struct Case {
        S state;
        bool hasStreamed;
        bool rebuildingAfterLoss;
    };
    const Case cases[] = {
        {S::stopped, false, false},
        {S::awaitingFirstStream, false, false},
        {S::rebuildingBeforeFirstStream, false, true},
        {S::hasStreamed, true, false},
        {S::rebuildingAfterLoss, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasStreamedSinceStart(c.state), c.hasStreamed) << c.state;
        EXPECT_EQ(isRebuildingAfterLoss(c.state), c.rebuildingAfterLoss) << c.state;
    }
}

}  // namespace
