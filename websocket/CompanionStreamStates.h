#pragma once

#include <iosfwd>
#include <string_view>

namespace kestova {

// Who owns the audio stream and how far its client has got. A hello takes
// the stream: at once when nobody holds it, otherwise after a delay, so that
// the earlier session's end (capture stopped, input volume restored) comes
// first. The recording is active only in `streaming`. Every change of owner
// passes through `idle`.
//
//   idle                -> awaitingStreaming | takeoverPending
//   takeoverPending     -> awaitingStreaming
//   awaitingStreaming   -> confirmingStreaming | streaming
//   confirmingStreaming -> streaming | awaitingStreaming
//   streaming           -> awaitingStreaming
//   every other state   -> idle
//
// A capture that leaves streaming sends the owner back to
// `awaitingStreaming`; a "ready_and_streaming" sent before that and
// delivered after it still counts (the client has it), hence
// `awaitingStreaming -> streaming`.
enum class CompanionStreamState {
    // No session owns the stream or waits for it.
    idle,
    // A newer client's hello took the stream over; its session begins once
    // the delay has passed.
    takeoverPending,
    // The owner's session has begun, or its capture left streaming:
    // "ready_and_streaming" has not gone out since.
    awaitingStreaming,
    // The capture streams and "ready_and_streaming" is on its way.
    confirmingStreaming,
    // "ready_and_streaming" went out: the recording is active.
    streaming,
};

std::string_view toString(CompanionStreamState state);
std::ostream& operator<<(std::ostream& stream, CompanionStreamState state);

// Whether the stream may move from one state to another (a state to itself
// is no move).
bool isLegalTransition(CompanionStreamState from, CompanionStreamState to);

// Debug builds abort, naming both states, on a move isLegalTransition() does
// not allow; release builds do nothing.
void checkStreamTransition(CompanionStreamState from, CompanionStreamState to);

}  // namespace kestova
