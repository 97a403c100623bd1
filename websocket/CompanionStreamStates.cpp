/*
 * Holds the rules for moving the audio stream's state and the state names used in messages.
 * CompanionStreamOwnership calls checkStreamTransition() before it stores a new state; that asks
 * isLegalTransition() and, in debug builds, prints both names and aborts on a refused move.
 * Nothing here keeps state.
 */
#include "websocket/CompanionStreamStates.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "core/QueueCheck.h"

namespace kestova {

std::string_view toString(CompanionStreamState state) {
    switch (state) {
        case CompanionStreamState::idle: return "idle";
        case CompanionStreamState::takeoverPending: return "takeoverPending";
        case CompanionStreamState::awaitingStreaming: return "awaitingStreaming";
        case CompanionStreamState::confirmingStreaming: return "confirmingStreaming";
        case CompanionStreamState::streaming: return "streaming";
    }
    return "";
}

std::ostream& operator<<(std::ostream& stream, CompanionStreamState state) { return stream << toString(state); }

bool isLegalTransition(CompanionStreamState from, CompanionStreamState to) {
    using State = CompanionStreamState;
    if (from == to) return true;
    // Giving up the stream is legal from each state, so clear() needs no check of its own. Between
    // two owners, idle must come first: streaming to takeoverPending is refused.
    if (to == State::idle) return true;
    switch (from) {
        case State::idle: return to == State::awaitingStreaming || to == State::takeoverPending;
        case State::takeoverPending: return to == State::awaitingStreaming;
        case State::awaitingStreaming: return to == State::confirmingStreaming || to == State::streaming;
        case State::confirmingStreaming: return to == State::streaming || to == State::awaitingStreaming;
        case State::streaming: return to == State::awaitingStreaming;
    }
    return false;
}

void checkStreamTransition(CompanionStreamState from, CompanionStreamState to) {
    if constexpr (kDchecksEnabled) {
        if (isLegalTransition(from, to)) return;
        const auto fromName = toString(from);
        const auto toName = toString(to);
        std::fprintf(stderr, "LocalWebSocketAudioServer: illegal stream transition from %.*s to %.*s\n",
                     static_cast<int>(fromName.size()), fromName.data(), static_cast<int>(toName.size()),
                     toName.data());
        // abort() need not flush streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace kestova
