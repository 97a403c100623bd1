/*
 * Turns the start reports of a round's sources into at most one failure. begin() picks the waiting
 * state, noteOutcome() moves on with each report that the state still waits for, and end() goes
 * back to idle. Each move passes through transitionTo(), which checks it before storing it.
 */
#include "capture/SourceStartRoundProgress.h"

namespace kestova {

void SourceStartRoundProgress::begin(bool withSystemAudio) {
    transitionTo(withSystemAudio ? SourceStartRound::awaitingBoth : SourceStartRound::awaitingMicrophone);
}

void SourceStartRoundProgress::end() { transitionTo(SourceStartRound::idle); }

SourceStartRoundProgress::Failure SourceStartRoundProgress::noteOutcome(Source source, bool started) {
    using Round = SourceStartRound;
    const bool isSystemAudio = source == Source::systemAudio;
    const auto fail = [this](Failure failure) {
        transitionTo(Round::failed);
        return failure;
    };
    switch (state_) {
        case Round::awaitingBoth:
            if (isSystemAudio && !started) return fail(Failure::systemAudio);
            if (isSystemAudio) {
                transitionTo(Round::awaitingMicrophone);
            } else {
                // A failed microphone returns no failure yet; the state remembers it until the
                // system audio's outcome is known.
                transitionTo(started ? Round::awaitingSystemAudio : Round::microphoneFailedAwaitingSystemAudio);
            }
            return Failure::none;
        case Round::awaitingSystemAudio:
            if (!isSystemAudio) return Failure::none;
            if (!started) return fail(Failure::systemAudio);
            transitionTo(Round::started);
            return Failure::none;
        case Round::awaitingMicrophone:
            // Also the whole round when it began without system audio, so a report from that
            // source changes nothing.
            if (isSystemAudio) return Failure::none;
            if (!started) return fail(Failure::microphone);
            transitionTo(Round::started);
            return Failure::none;
        case Round::microphoneFailedAwaitingSystemAudio:
            if (!isSystemAudio) return Failure::none;
            // If both failed, only the system audio is reported; the round ends as failed either
            // way.
            return fail(started ? Failure::microphone : Failure::systemAudio);
        case Round::idle:
        case Round::started:
        case Round::failed: return Failure::none;
    }
    return Failure::none;
}

void SourceStartRoundProgress::transitionTo(SourceStartRound next) {
    checkLegalTransition(state_, next);
    state_ = next;
}

}  // namespace kestova
