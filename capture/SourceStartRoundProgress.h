#pragma once

#include "capture/CaptureSupervisionStates.h"

namespace kestova {

// How the current round of source starts goes (see SourceStartRound for its
// states): the sources report their start's outcome in any order, and it
// says which failure, if any, is to be reported now. A failed system audio
// is reported at once; a failed microphone waits for the system audio, whose
// failure comes first; one failure is reported per round.
//
// A plain value with no queue or thread: its owner serialises the calls and
// drops the outcomes of superseded rounds before they get here. Debug builds
// abort on a move its state table does not allow.
class SourceStartRoundProgress {
public:
    enum class Source { microphone, systemAudio };
    enum class Failure { none, microphone, systemAudio };

    // A new round, superseding the one before: both sources, or the
    // microphone alone.
    void begin(bool withSystemAudio);
    // stop(): no round.
    void end();
    // A source's start returned: the failure to report now, if any.
    Failure noteOutcome(Source source, bool started);

    SourceStartRound state() const { return state_; }

private:
    void transitionTo(SourceStartRound next);

    SourceStartRound state_ = SourceStartRound::idle;
};

}  // namespace kestova
