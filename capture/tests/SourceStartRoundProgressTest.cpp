// Which failure a round of source starts reports, for every order of outcomes.
#include <gtest/gtest.h>

#include <vector>

#include "capture/SourceStartRoundProgress.h"

using namespace kestova;

namespace {

using Source = SourceStartRoundProgress::Source;
using Failure = SourceStartRoundProgress::Failure;

// One step of a scenario: the first two fields are passed to noteOutcome, and the third is the
// value it must return.
struct Outcome {
    Source source;
    bool started;
    Failure reported;  // what this outcome reports
};

// Each case replays its outcomes in order on a fresh object and checks the answer after every
// step, so it fixes when a failure is reported as well as which one.
TEST(SourceStartRoundProgressTest, ReportsOneFailurePerRoundAndTheSystemAudioFirst) {
    constexpr auto mic = Source::microphone;
    constexpr auto sys = Source::systemAudio;
    struct Case {
        const char* name;
        bool withSystemAudio;
        std::vector<Outcome> outcomes;
        SourceStartRound end;
    };
    // With both sources, a microphone failure is held back while the system audio is undecided. It
    // is reported once the system audio starts, and gives way if that fails too. A system audio
    // failure is reported at once, and a microphone failure after it yields none. Without system
    // audio there is nothing to wait for, so the microphone's failure is reported directly.
    const std::vector<Case> cases = {
        {"both start, microphone first", true, {{mic, true, Failure::none}, {sys, true, Failure::none}},
         SourceStartRound::started},
        {"both start, system audio first", true, {{sys, true, Failure::none}, {mic, true, Failure::none}},
         SourceStartRound::started},
        {"system audio fails first", true,
         {{sys, false, Failure::systemAudio}, {mic, false, Failure::none}}, SourceStartRound::failed},
        {"system audio fails after the microphone started", true,
         {{mic, true, Failure::none}, {sys, false, Failure::systemAudio}}, SourceStartRound::failed},
        {"microphone fails, then the system audio starts", true,
         {{mic, false, Failure::none}, {sys, true, Failure::microphone}}, SourceStartRound::failed},
        {"microphone fails, then the system audio fails too", true,
         {{mic, false, Failure::none}, {sys, false, Failure::systemAudio}}, SourceStartRound::failed},
        {"microphone fails after the system audio started", true,
         {{sys, true, Failure::none}, {mic, false, Failure::microphone}}, SourceStartRound::failed},
        {"the microphone alone starts", false, {{mic, true, Failure::none}}, SourceStartRound::started},
        {"the microphone alone fails at once", false, {{mic, false, Failure::microphone}},
         SourceStartRound::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceStartRoundProgress round;
        // A new object is idle until begin() opens a round.
        EXPECT_EQ(round.state(), SourceStartRound::idle);
        round.begin(c.withSystemAudio);
        for (const auto& outcome : c.outcomes) {
            EXPECT_EQ(round.noteOutcome(outcome.source, outcome.started), outcome.reported);
        }
        EXPECT_EQ(round.state(), c.end);
        // Once a round has started or failed, late outcomes from either source must not produce a
        // second report.
        EXPECT_EQ(round.noteOutcome(Source::microphone, false), Failure::none) << "nothing after the round";
        EXPECT_EQ(round.noteOutcome(Source::systemAudio, false), Failure::none) << "nothing after the round";
    }
}

TEST(SourceStartRoundProgressTest, ANewRoundSupersedesOneStillOpenAndStopEndsIt) {
    SourceStartRoundProgress round;
    round.begin(true);
    // This failure is held back, waiting for the system audio. The next begin() must discard it,
    // or it would leak into a round that has seen no outcome yet.
    EXPECT_EQ(round.noteOutcome(Source::microphone, false), Failure::none);
    round.begin(false);
    EXPECT_EQ(round.state(), SourceStartRound::awaitingMicrophone);
    EXPECT_EQ(round.noteOutcome(Source::microphone, false), Failure::microphone);
    // A round can also be opened after a failed one, and it waits for both sources again.
    round.begin(true);
    EXPECT_EQ(round.state(), SourceStartRound::awaitingBoth);
    round.end();
    EXPECT_EQ(round.state(), SourceStartRound::idle);
    // After end() a system audio failure, which an open round would report at once, yields none.
    EXPECT_EQ(round.noteOutcome(Source::systemAudio, false), Failure::none);
}

}  // namespace
