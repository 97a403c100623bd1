#include "capture/CaptureSupervisionStates.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "core/QueueCheck.h"

namespace kestova {

namespace {

template <class State>
void checkTransition(State from, State to) {
    if constexpr (kDchecksEnabled) {
        if (isLegalTransition(from, to)) return;
        const auto fromName = toString(from);
        const auto toName = toString(to);
        std::fprintf(stderr, "MixedAudioCapturePipeline: illegal transition from %.*s to %.*s\n",
                     static_cast<int>(fromName.size()), fromName.data(), static_cast<int>(toName.size()),
                     toName.data());
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace

std::string_view toString(CaptureRecoveryState state) {
    switch (state) {
        case CaptureRecoveryState::stopped: return "stopped";
        case CaptureRecoveryState::awaitingFirstStream: return "awaitingFirstStream";
        case CaptureRecoveryState::rebuildingBeforeFirstStream: return "rebuildingBeforeFirstStream";
        case CaptureRecoveryState::hasStreamed: return "hasStreamed";
        case CaptureRecoveryState::rebuildingAfterLoss: return "rebuildingAfterLoss";
    }
    return "";
}

std::string_view toString(SourceStartRound state) {
    switch (state) {
        case SourceStartRound::idle: return "idle";
        case SourceStartRound::awaitingBoth: return "awaitingBoth";
        case SourceStartRound::awaitingSystemAudio: return "awaitingSystemAudio";
        case SourceStartRound::awaitingMicrophone: return "awaitingMicrophone";
        case SourceStartRound::microphoneFailedAwaitingSystemAudio: return "microphoneFailedAwaitingSystemAudio";
        case SourceStartRound::started: return "started";
        case SourceStartRound::failed: return "failed";
    }
    return "";
}

std::ostream& operator<<(std::ostream& stream, CaptureRecoveryState state) { return stream << toString(state); }

std::ostream& operator<<(std::ostream& stream, SourceStartRound state) { return stream << toString(state); }

bool isLegalTransition(CaptureRecoveryState from, CaptureRecoveryState to) {
    using State = CaptureRecoveryState;
    if (from == to) return true;
    if (to == State::stopped) return true;
    switch (from) {
        case State::stopped: return to == State::awaitingFirstStream;
        case State::awaitingFirstStream: return to == State::rebuildingBeforeFirstStream || to == State::hasStreamed;
        case State::rebuildingBeforeFirstStream: return to == State::awaitingFirstStream || to == State::hasStreamed;
        case State::hasStreamed: return to == State::rebuildingAfterLoss;
        case State::rebuildingAfterLoss: return to == State::hasStreamed;
    }
    return false;
}

bool isLegalTransition(SourceStartRound from, SourceStartRound to) {
    using State = SourceStartRound;
    if (from == to) return true;
    switch (to) {
        // A new round, and stop(), come at any time.
        case State::idle:
        case State::awaitingBoth:
        case State::awaitingMicrophone: return true;
        case State::awaitingSystemAudio:
        case State::microphoneFailedAwaitingSystemAudio: return from == State::awaitingBoth;
        case State::started: return from == State::awaitingSystemAudio || from == State::awaitingMicrophone;
        case State::failed:
            return from == State::awaitingBoth || from == State::awaitingSystemAudio ||
                   from == State::awaitingMicrophone || from == State::microphoneFailedAwaitingSystemAudio;
    }
    return false;
}

void checkLegalTransition(CaptureRecoveryState from, CaptureRecoveryState to) { checkTransition(from, to); }

void checkLegalTransition(SourceStartRound from, SourceStartRound to) { checkTransition(from, to); }

bool hasStreamedSinceStart(CaptureRecoveryState state) {
    return state == CaptureRecoveryState::hasStreamed || state == CaptureRecoveryState::rebuildingAfterLoss;
}

bool isRebuildingAfterLoss(CaptureRecoveryState state) {
    return state == CaptureRecoveryState::rebuildingBeforeFirstStream ||
           state == CaptureRecoveryState::rebuildingAfterLoss;
}

}  // namespace kestova
