#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "core/OneShotTimer.h"
#include "core/TaskQueue.h"
#include "websocket/CompanionStreamStates.h"

namespace kestova {

// Who owns the audio stream, the takeover that waits for its delayed start,
// and how far the owner's "ready_and_streaming" has got: one
// CompanionStreamState, moved only by the writer below, which checks every
// move. Sessions are compared by identity.
//
// Invariants: owner() is set exactly in awaitingStreaming,
// confirmingStreaming and streaming; pending() and the takeover's timer
// exactly in takeoverPending.
//
// Plain state of its owner: created, called and destroyed on the owner's
// serial queue, where the takeover's task runs too.
template <class Session>
class CompanionStreamOwnership {
public:
    using SessionPtr = std::shared_ptr<Session>;

    CompanionStreamState state() const { return state_; }
    // The session that owns the stream, or null.
    const SessionPtr& owner() const { return owner_; }
    // The session whose takeover waits, or null.
    const SessionPtr& pending() const { return pending_; }
    bool isOwner(const Session* session) const { return owner_ && owner_.get() == session; }
    bool isPending(const Session* session) const { return pending_ && pending_.get() == session; }

    // idle -> awaitingStreaming: the session owns the stream at once.
    void begin(SessionPtr session) {
        moveTo(CompanionStreamState::awaitingStreaming);
        owner_ = std::move(session);
    }
    // idle -> takeoverPending: `due` runs on `queue` after `delay` unless the
    // ownership moves on first; it calls beginPending() to take the stream.
    void takeOverAfter(SessionPtr session, const std::shared_ptr<TaskQueue>& queue, std::chrono::nanoseconds delay,
                       Task due) {
        moveTo(CompanionStreamState::takeoverPending);
        pending_ = std::move(session);
        takeover_.start(queue, delay, std::move(due));
    }
    // takeoverPending -> awaitingStreaming: the waiting session owns the stream.
    void beginPending() {
        moveTo(CompanionStreamState::awaitingStreaming);
        takeover_.cancel();
        owner_ = std::move(pending_);
        pending_.reset();
    }
    // awaitingStreaming -> confirmingStreaming: "ready_and_streaming" went to the owner.
    void confirmationSent() { moveTo(CompanionStreamState::confirmingStreaming); }
    // -> streaming: the owner's "ready_and_streaming" went out.
    void confirmed() { moveTo(CompanionStreamState::streaming); }
    // The capture left streaming: the owner waits for it again. Nothing
    // without an owner.
    void captureLeftStreaming() {
        if (state_ == CompanionStreamState::confirmingStreaming || state_ == CompanionStreamState::streaming) {
            moveTo(CompanionStreamState::awaitingStreaming);
        }
    }
    // -> idle: nobody owns the stream, and no takeover waits.
    void clear() {
        moveTo(CompanionStreamState::idle);
        takeover_.cancel();
        owner_.reset();
        pending_.reset();
    }

private:
    // The one writer of state_.
    void moveTo(CompanionStreamState to) {
        checkStreamTransition(state_, to);
        state_ = to;
    }

    CompanionStreamState state_ = CompanionStreamState::idle;
    SessionPtr owner_;
    SessionPtr pending_;
    OneShotTimer takeover_;
};

}  // namespace kestova
