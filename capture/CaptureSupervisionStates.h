#pragma once

#include <iosfwd>
#include <string_view>

namespace kestova {

// Where a mixed capture stands between start() and stop(), as far as
// recovery goes. A restart reports `starting` until the capture has streamed,
// `recovering` after. While a lost stream is being rebuilt, a start round
// that fails is tried again within the recovery budget instead of failing
// the capture.
//
//   stopped                     -> awaitingFirstStream
//   awaitingFirstStream         -> rebuildingBeforeFirstStream | hasStreamed
//   rebuildingBeforeFirstStream -> awaitingFirstStream | hasStreamed
//   hasStreamed                 -> rebuildingAfterLoss
//   rebuildingAfterLoss         -> hasStreamed
//   every other state           -> stopped
enum class CaptureRecoveryState {
    // start() has not run, or stop() ran.
    stopped,
    // Running; nothing has been streamed since start().
    awaitingFirstStream,
    // A source's stream died before the first stream.
    rebuildingBeforeFirstStream,
    // Streamed since start(); a restart now reports `recovering`. Also where
    // a failed rebuild gives up (the health checks go on).
    hasStreamed,
    // A source's stream died after capture had streamed, and it has not
    // streamed again since.
    rebuildingAfterLoss,
};

// One round of source starts: both sources (a start, new settings, a full
// recovery), or the microphone alone (a stalled microphone is replaced while
// the system audio keeps running). The sources start side by side and report
// in any order. A failed system audio is reported at once; a failed
// microphone waits for the system audio, whose failure comes first. One
// failure is reported per round.
//
//   any state                           -> idle | awaitingBoth | awaitingMicrophone
//   awaitingBoth                        -> awaitingSystemAudio | awaitingMicrophone
//                                          | microphoneFailedAwaitingSystemAudio | failed
//   awaitingSystemAudio                 -> started | failed
//   awaitingMicrophone                  -> started | failed
//   microphoneFailedAwaitingSystemAudio -> failed
// (a new round supersedes the one before it, and stop() ends it).
enum class SourceStartRound {
    // No round: stopped.
    idle,
    // Both starts are out.
    awaitingBoth,
    // The microphone started; the system audio's start is out.
    awaitingSystemAudio,
    // The system audio started, or is not part of the round; the
    // microphone's start is out.
    awaitingMicrophone,
    // The microphone failed; which failure is reported waits for the system
    // audio.
    microphoneFailedAwaitingSystemAudio,
    // Every start of the round succeeded.
    started,
    // The round's one failure has been reported.
    failed,
};

std::string_view toString(CaptureRecoveryState state);
std::string_view toString(SourceStartRound state);
std::ostream& operator<<(std::ostream& stream, CaptureRecoveryState state);
std::ostream& operator<<(std::ostream& stream, SourceStartRound state);

// Whether supervision may move from one state to another (a state to itself
// is no move). Debug builds abort on any other move.
bool isLegalTransition(CaptureRecoveryState from, CaptureRecoveryState to);
bool isLegalTransition(SourceStartRound from, SourceStartRound to);
// The checked writers' check: in debug builds, an illegal move is logged
// with both states' names and aborts.
void checkLegalTransition(CaptureRecoveryState from, CaptureRecoveryState to);
void checkLegalTransition(SourceStartRound from, SourceStartRound to);

// A restart in this state reports `recovering` rather than `starting`.
bool hasStreamedSinceStart(CaptureRecoveryState state);
// A failed start round in this state is tried again within the budget.
bool isRebuildingAfterLoss(CaptureRecoveryState state);

}  // namespace kestova
