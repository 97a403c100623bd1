/*
 * Serves captured audio over a local WebSocket to one owning client at a time. Accepted
 * connections become sessions that count as waiting until their hello; a hello takes the stream,
 * cancels an earlier holder and starts the capture pipeline. Frames and capture states then come
 * back on the server's queue, and the recording turns active only once the owner has been sent
 * "ready_and_streaming". Sessions, stream ownership and capture state are touched only on that
 * queue, while the raw dump has its own queue. Ending the owner's connection, a new hello or a
 * stop all pass through resetSession().
 */
#include "websocket/LocalWebSocketAudioServer.h"

#include <algorithm>
#include <variant>

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/SerialTaskQueue.h"
#include "core/WeakCallback.h"
#include "localhost/LocalServerScaffold.h"
#include "websocket/BeastWebSocketConnection.h"
#include "websocket/CompanionHelloValidation.h"

namespace kestova {

// Wiring happens here and not in the constructor because the callbacks need a weak pointer, which
// exists only once a shared_ptr owns the server. Holding it weakly keeps the scaffold and the
// pipeline, both reachable from the server, from keeping the server alive in a cycle.
std::shared_ptr<LocalWebSocketAudioServer> LocalWebSocketAudioServer::create(Configuration configuration,
                                                                             Scheduler& scheduler) {
    std::shared_ptr<LocalWebSocketAudioServer> server(
        new LocalWebSocketAudioServer(std::move(configuration), scheduler));
    std::weak_ptr<LocalWebSocketAudioServer> weak = server;
    server->scaffold_->onAccepted = weakCallback(weak, [](LocalWebSocketAudioServer& self, boost::asio::ip::tcp::socket socket) {
        self.handleNewConnection(
            makeBeastWebSocketConnection(std::move(socket), self.configuration_.tlsContext, self.configuration_.path));
    });
    server->scaffold_->onSecureLocalFailure =
        weakCallback(weak, [](LocalWebSocketAudioServer& self, const std::string& message) {
            if (self.onSecureLocalFailure) self.onSecureLocalFailure(message);
        });
    // Must exist before onSamples is set below, since that callback uses intake_ without a null
    // check and may run on another queue.
    server->intake_ = std::make_unique<CaptureStreamIntake>(server->queue_, server->rawFileQueue_, weak);
    if (server->configuration_.audioPipeline) {
        // Runs on the pipeline's queue: the chunk is framed there, and only
        // whole frames are handed over.
        server->configuration_.audioPipeline->onSamples = [weak](PcmChunk samples) {
            if (auto self = weak.lock()) self->intake_->takeChunk(std::move(samples));
        };
    }
    return server;
}

// rawFileQueue_ stays null when the audio dump is disabled; code that posts to it outside a dump
// callback must test for that or for audioDumpEnabled first.
LocalWebSocketAudioServer::LocalWebSocketAudioServer(Configuration configuration, Scheduler& scheduler)
    : configuration_(std::move(configuration)),
      scheduler_(scheduler),
      queue_(scheduler.makeSerialQueue("MacCompanionApp.WebSocketServer")),
      rawFileQueue_(configuration_.audioDumpEnabled ? scheduler.makeSerialQueue("MacCompanionApp.RawFileWrite")
                                                    : nullptr),
      scaffold_(LocalServerScaffold::create(
          {.failureReporting = {.secure = isSecure(),
                                .silentSecureLocalVerification = configuration_.silentSecureLocalVerification,
                                .pathName = "websocket",
                                .connectionName = "websocket connection"},
           .listenerStateLogPrefix = "MacCompanionApp WebSocket listener state: ",
           .listenerName = "WebSocket listener",
           .acceptFailureLogPrefix = "MacCompanionApp: websocket accept failed: ",
           .listenerFailureContext = "websocket listener failed",
           .idleConnections = 1,
           .limitSummaryLine =
               [](const std::string&, std::size_t omitted) {
                   // With 12 omitted connections this gives "MacCompanionApp: 12 more waiting
                   // websocket connections closed at the limit in the last 10 s".
                   return "MacCompanionApp: " + std::to_string(omitted) +
                          " more waiting websocket connections closed at the limit in the last 10 s";
               }},
          queue_, scheduler.clock())),
      rawDump_(scheduler.clock()),
      permissionWatch_({configuration_.probeSystemAudioTap, configuration_.microphonePermissionGranted}) {}

// The scaffold closes the listener on the queue.
LocalWebSocketAudioServer::~LocalWebSocketAudioServer() = default;

// MARK: - Listener

Expected<Done, LocalListenFailure> LocalWebSocketAudioServer::start() {
    // Listening needs the io_context that SerialTaskQueue offers, so a server built on another
    // kind of queue can still take connections through acceptConnection() but fails here.
    auto serialQueue = std::dynamic_pointer_cast<SerialTaskQueue>(queue_);
    if (!serialQueue) return Unexpected{LocalListenFailure{"the server's queue cannot run sockets", std::nullopt}};
    // A port already in use fails the start here rather than leaving the
    // companion running without an audio endpoint.
    auto bound = queue_->syncResult([&]() -> Expected<std::uint16_t, LocalListenFailure> {
        // Runs on the server's queue while the caller waits, which is why capturing by reference
        // is fine. heldSecondary_ is taken over only after a successful listen, so a failed start
        // leaves it as it was.
        auto listening = scaffold_->listen(serialQueue->ioContext(), configuration_.host, configuration_.port);
        if (listening) heldSecondary_ = scaffold_->heldSecondary();
        return listening;
    });
    if (!bound) return Unexpected{bound.error()};
    // Stores the port listen() returned, which is the one to report, and not the configured value.
    boundPort_.store(*bound);
    return Done{};
}

// Entry point for a connection made elsewhere. It hops to the server's queue, so the caller need
// not be on it, and then follows the same path as a socket from the listener.
void LocalWebSocketAudioServer::acceptConnection(std::shared_ptr<CompanionConnection> connection) {
    queue_->async(weakBind(weak_from_this(), &LocalWebSocketAudioServer::handleNewConnection, std::move(connection)));
}

// MARK: - Sessions

void LocalWebSocketAudioServer::handleNewConnection(const std::shared_ptr<CompanionConnection>& connection) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Room is made before the newcomer is counted, so the newcomer itself can never be picked as
    // the oldest to close.
    makeRoomForWaitingConnection();
    auto session = CompanionClientSession::create(connection, queue_, weak_from_this());
    // sessions_ owns the session, keyed by its address; waitingOrder_ converts it to a weak
    // reference. Both are filled in before start(), so whatever the session reports back finds it
    // registered.
    sessions_[session.get()] = session;
    waitingOrder_.push_back(session);
    ++waitingSessions_;
    scaffold_->connectionsChanged(sessions_.size());
    session->start();
}

// Sessions that have not sent their hello yet (each has a pending deadline)
// are capped: a newcomer beyond the cap closes the oldest of them, so a local
// flood cannot use up the descriptors while a legitimate client still gets
// through.
void LocalWebSocketAudioServer::makeRoomForWaitingConnection() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    const auto isWaiting = [](const WeakSession& weak) {
        auto session = weak.lock();
        return session && session->isWaiting();
    };
    // Sessions that stop waiting leave their entry behind, so the list is swept now and then
    // rather than on each change. With a cap of 4, for instance, the sweep runs once 9 entries
    // have gathered.
    if (waitingOrder_.size() > 2 * kMaximumWaitingConnections) {
        std::erase_if(waitingOrder_, [&](const WeakSession& weak) { return !isWaiting(weak); });
    }
    if (waitingSessions_ < kMaximumWaitingConnections) return;
    while (!waitingOrder_.empty()) {
        // The strong reference is taken before the waiting check. An entry found waiting therefore
        // has a non-null oldest, and the session stays alive through the calls below.
        auto oldest = waitingOrder_.front().lock();
        const bool waiting = isWaiting(waitingOrder_.front());
        waitingOrder_.pop_front();
        // Entries of ended sessions and of those already past their hello are dropped without
        // closing anything.
        if (!waiting) continue;
        if (scaffold_->admitLimitLog("limit")) {
            logLine("MacCompanionApp: websocket server at its limit of " + std::to_string(kMaximumWaitingConnections) +
                    " connections waiting for authentication or hello; closed the oldest");
        }
        // One closed session is enough, as each newcomer adds one. waitingSessions_ is not touched
        // here: the count goes down in sessionStoppedWaiting().
        oldest->cancelDeadline();
        oldest->cancel();
        return;
    }
}

// Without a configured callback no ticket is accepted, so authentication fails closed.
bool LocalWebSocketAudioServer::consumeTicket(const std::string& ticket) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    return configuration_.consumeWebSocketTicket && configuration_.consumeWebSocketTicket(ticket);
}

void LocalWebSocketAudioServer::sessionStoppedWaiting() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // The guard keeps a surplus call from taking the count below zero.
    if (waitingSessions_ > 0) --waitingSessions_;
}

// True for the owner only; a session whose takeover still waits for its delay gets false.
bool LocalWebSocketAudioServer::isStreamingSession(const CompanionClientSession* session) const {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    return stream_.isOwner(session);
}

void LocalWebSocketAudioServer::sessionStateChanged(const SessionPtr& session, const CompanionConnectionState& state) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    using Kind = CompanionConnectionState::Kind;
    // Repeated identical failures (a flood of aborted handshakes) are summed up.
    const bool logInFull = state.kind != Kind::failed || scaffold_->admitFailureLog(state.error);
    // Only failures can be held back: for the other kinds the condition above short-circuits and
    // admitFailureLog() is not asked.
    if (logInFull) logLine("MacCompanionApp connection state: " + state.description());
    if (state.kind != Kind::cancelled && state.kind != Kind::failed) return;
    if (state.kind == Kind::failed && logInFull) {
        logLine(
            "MacCompanionApp: websocket connection failed after listener startup; treating as client/session "
            "failure, not secure-localhost loss.");
    }
    closeRawDumpLater();
    // The end is handled in a later task, so the session is not dropped from sessions_ in the
    // middle of its own callback. The task holds the session strongly, which also keeps its
    // address from being reused as a key before the erase.
    queue_->async(weakBind(weak_from_this(), &LocalWebSocketAudioServer::handleConnectionEnd, session));
    // Runs for each failure, including those whose log line was held back.
    if (state.kind == Kind::failed) verifyAfterConnectionFailure("websocket connection failed", state.error);
}

void LocalWebSocketAudioServer::verifyAfterConnectionFailure(const std::string& context, const std::string& error) {
    scaffold_->verifyAfterConnectionFailure(context, error);
}

void LocalWebSocketAudioServer::reportSecureLocalFailure(const std::string& context, const std::string& error,
                                                         std::optional<std::string> message) {
    scaffold_->reportSecureLocalFailure(context, error, std::move(message));
}

// Resets the stream only if this session holds it or waits for it. A session that was preempted is
// neither by the time its end arrives, so it cannot stop its successor's capture. A second run for
// the same session finds nothing to erase.
void LocalWebSocketAudioServer::handleConnectionEnd(const SessionPtr& session) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    session->cancelDeadline();
    if (stream_.isOwner(session.get()) || stream_.isPending(session.get())) resetSession();
    sessions_.erase(session.get());
    scaffold_->connectionsChanged(sessions_.size());
}

// MARK: - The stream

void LocalWebSocketAudioServer::sessionSentHello(const SessionPtr& session, const CompanionHello& hello) {
    takeOver(session, hello);
}

void LocalWebSocketAudioServer::takeOver(const SessionPtr& session, const CompanionHello& hello) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Copies, not references: resetSession() clears both pointers inside stream_.
    const SessionPtr active = stream_.owner();
    const SessionPtr pending = stream_.pending();
    const bool previousSession = active || pending;
    // A repeated hello from the current holder does not cancel its own connection, but it still
    // counts as a previous session below and so restarts after the delay.
    if (active && active != session) active->cancel();
    if (pending && pending != session && pending != active) pending->cancel();
    // Queued ahead of the open() that beginSession() posts to the same serial queue, so the old
    // dump is closed before the new one is opened.
    closeRawDumpLater();
    // Brings the stream to idle, the only state from which begin() and takeOverAfter() may move it
    // to a new session.
    resetSession();
    if (!previousSession) {
        stream_.begin(session);
        beginSession(session, hello);
        return;
    }
    // The task keeps its own copies of the session and the hello, since the references passed in
    // do not last for the delay. If the waiting connection ends first, handleConnectionEnd()
    // resets the stream and cancels the timer.
    stream_.takeOverAfter(session, queue_, kPreemptedSessionRestartDelay,
                          weakCallback(weak_from_this(), [session, hello](LocalWebSocketAudioServer& self) {
                              // Covers a task that runs although the ownership has moved on:
                              // beginPending() would otherwise make a session owner that no longer
                              // waits.
                              if (!self.stream_.isPending(session.get())) return;
                              self.stream_.beginPending();
                              self.beginSession(session, hello);
                          }));
}

// Expects the session to own the stream already. The early returns below leave it as owner; the
// stream is given up when its connection ends, another hello takes over or the server stops.
void LocalWebSocketAudioServer::beginSession(const SessionPtr& session, const CompanionHello& hello) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    using V = CompanionHelloValidation;
    const auto result = V::validate(hello, /*systemAudioAvailable=*/true);
    if (std::holds_alternative<V::UnexpectedType>(result)) {
        logLine("MacCompanionApp: unexpected message type: " + hello.type);
        session->cancel();
        return;
    }
    // From here on the hello counts as received, so the deadline must not fire while an error
    // reply or the setup is under way.
    session->cancelDeadline();
    if (auto* unavailable = std::get_if<V::LoopbackUnavailable>(&result)) {
        session->sendError({unavailable->code, unavailable->message});
        return;
    }
    if (auto* invalid = std::get_if<V::InvalidHello>(&result)) {
        session->sendError({invalid->code, invalid->message});
        return;
    }
    if (std::holds_alternative<V::UnsupportedFormat>(result)) {
        logLine("MacCompanionApp: unsupported audio format requested");
        session->cancel();
        return;
    }
    const auto targetFrameBytes = std::get<V::Accepted>(result).targetFrameBytes;
    auto& pipeline = *configuration_.audioPipeline;
    // The narrowing cast relies on validate() having bounded the buffer size: kMaximumBufferSize
    // is 1 << 20, that is 1048576, which fits an int.
    pipeline.configure(static_cast<int>(hello.bufferSize), hello.micGain, hello.loopbackGain);
    permissionWatch_.beginSession();
    // Must precede pipeline.start(), because chunks may then arrive on the pipeline's queue and
    // have to be cut to this session's frame size.
    intake_->restartFraming(static_cast<std::size_t>(targetFrameBytes));
    logLine("MacCompanionApp: negotiated audio framing - bufferSize(samples): " + std::to_string(hello.bufferSize) +
            ", targetFrameBytes: " + std::to_string(targetFrameBytes));
    // Sent before the capture starts. Sends complete in order, so the client hears "starting"
    // ahead of any audio or "ready_and_streaming".
    session->sendText(encode(CompanionReady{16000, 1, 16, CompanionCaptureState::starting}),
                      [](const SessionPtr& sent, std::optional<std::string> error) {
                          if (!error) return;
                          logLine("MacCompanionApp: failed to send ready: " + *error);
                          sent->cancel();
                      });
    if (configuration_.audioDumpEnabled) {
        rawFileQueue_->async(
            weakCallback(weak_from_this(), [](LocalWebSocketAudioServer& self) {
                KESTOVA_DCHECK_ON_QUEUE(self.rawFileQueue_);
                self.rawDump_.open();
            }));
    }
    // Set before start() so that a state the capture reports from then on is not overwritten.
    captureState_ = CompanionNativeCaptureState::starting;
    if (pipeline.start()) {
        session->receiveWhileStreaming();
    } else {
        // Anything but streaming makes confirmStreaming() return early, so a failed start cannot
        // be announced as streaming.
        captureState_ = CompanionNativeCaptureState::failed;
        session->sendError(CompanionError::captureFailedToStart());
    }
}

// Moves the payloads out of the caller's vector. With no owner the frames are left as they are and
// nothing is sent.
void LocalWebSocketAudioServer::receiveFrames(std::vector<std::string>& frames) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (!stream_.owner()) return;
    for (auto& frame : frames) {
        // The owner is read anew for each frame, in case sending the one before changed it, and
        // the copy keeps the session alive during the call.
        auto active = stream_.owner();
        if (!active) break;
        active->sendAudioFrame(std::move(frame));
    }
}

// A second trigger beside the capture's own state report. It can be called after any audio send,
// because confirmStreaming() sends only from awaitingStreaming.
void LocalWebSocketAudioServer::sessionSentAudio(const SessionPtr& session) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (stream_.isOwner(session.get())) confirmStreaming();
}

void LocalWebSocketAudioServer::receiveCaptureState(CompanionNativeCaptureState state) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    captureState_ = state;
    switch (state) {
        case CompanionNativeCaptureState::streaming:
            confirmStreaming();
            break;
        case CompanionNativeCaptureState::failed:
            // The owner keeps the stream after a failure and is told about it; stopping the
            // pipeline is left to resetSession().
            stream_.captureLeftStreaming();
            setRecordingActive(false);
            if (auto active = stream_.owner()) {
                active->sendError(CompanionError::captureFailedToBecomeReady());
            }
            break;
        case CompanionNativeCaptureState::starting:
        case CompanionNativeCaptureState::recovering:
            // Ownership survives a recovery. For example, streaming, recovering, streaming takes
            // the owner to awaitingStreaming with the recording inactive, then through
            // confirmingStreaming with a second "ready_and_streaming" back to an active recording.
            stream_.captureLeftStreaming();
            setRecordingActive(false);
            break;
    }
}

// Recording becomes active only once "ready_and_streaming" went out.
void LocalWebSocketAudioServer::confirmStreaming() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Only an owner that has not been sent it yet, and only while the capture streams.
    if (stream_.state() != CompanionStreamState::awaitingStreaming ||
        captureState_ != CompanionNativeCaptureState::streaming) {
        return;
    }
    // Not null here: in awaitingStreaming the stream always has an owner.
    auto active = stream_.owner();
    // Moves on before sending, so a further trigger arriving while the message is on its way does
    // not send it twice.
    stream_.confirmationSent();
    active->sendText(encode(CompanionReady{16000, 1, 16, CompanionCaptureState::readyAndStreaming}),
                     weakCallback(weak_from_this(), [](LocalWebSocketAudioServer& self, const SessionPtr& sent,
                                                       std::optional<std::string> error) {
                         if (error) {
                             logLine("MacCompanionApp: failed to send ready-and-streaming: " + *error);
                             sent->cancel();
                             return;
                         }
                         // The confirmation is handled in a task of its own, outside the send
                         // completion. It carries the session weakly, so the queued task does not
                         // prolong a connection that ends meanwhile.
                         self.queue_->async(weakBind(self.weak_from_this(),
                                                     &LocalWebSocketAudioServer::streamingConfirmed, WeakSession(sent)));
                     }));
}

void LocalWebSocketAudioServer::streamingConfirmed(const WeakSession& weakSession) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    auto session = weakSession.lock();
    // The owner may have changed since the message was sent, and an older session's confirmation
    // must not activate the recording of a newer one.
    if (!session || !stream_.isOwner(session.get())) return;
    // The state need not be confirmingStreaming: if the capture left streaming after the send,
    // this moves from awaitingStreaming, which is legal too.
    stream_.confirmed();
    setRecordingActive(true);
}

// Shared way back to idle for a takeover, a connection's end and a stop. It cancels no connection;
// callers that want that keep copies of the sessions. Calling it when idle is fine.
void LocalWebSocketAudioServer::resetSession() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Comes first, so that callbacks run by setRecordingActive(false) already see a stream without
    // owner.
    stream_.clear();
    setRecordingActive(false);
    intake_->restartFraming(0);
    captureState_.reset();
    if (configuration_.audioPipeline) configuration_.audioPipeline->stop();
}

void LocalWebSocketAudioServer::setRecordingActive(bool active) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Only real changes go on, so the guard, the permission watch and the callback see strictly
    // alternating calls however often a reset repeats.
    if (recordingActive_.load() == active) return;
    recordingActive_.store(active);
    if (active) {
        // The volume guard encloses the recording as listeners see it: engaged before they hear
        // true, restored after they hear false.
        if (configuration_.inputVolumeGuard) configuration_.inputVolumeGuard->engage();
        if (stream_.owner()) {
            permissionWatch_.start(queue_, weakBind(weak_from_this(), &LocalWebSocketAudioServer::checkPermissions));
        }
        if (onRecordingStateChanged) onRecordingStateChanged(true);
    } else {
        permissionWatch_.stop();
        if (onRecordingStateChanged) onRecordingStateChanged(false);
        if (configuration_.inputVolumeGuard) configuration_.inputVolumeGuard->restore();
    }
}

void LocalWebSocketAudioServer::checkPermissions() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Nothing is checked once the recording has ended, even if a check was already queued when the
    // watch stopped.
    if (!recordingActive_.load() || !stream_.owner()) return;
    const auto revoked = permissionWatch_.takeLoss();
    if (!revoked) return;
    if (onPermissionsRevoked) onPermissionsRevoked(*revoked);
    // At least one flag is true in a reported loss, so the last branch means system audio alone:
    // micMissing false and systemAudioMissing true gives systemAudioPermissionRevoked().
    const CompanionError error = revoked->micMissing && revoked->systemAudioMissing
                                     ? CompanionError::permissionsRevoked()
                                 : revoked->micMissing ? CompanionError::microphonePermissionRevoked()
                                                       : CompanionError::systemAudioPermissionRevoked();
    // Read again because the callback above is foreign code and may have changed the owner. With
    // nobody to tell, the server stops the stream itself.
    if (auto active = stream_.owner()) {
        active->sendError(error);
    } else {
        stop();
    }
}

// Returns at once; the dump and the stream are closed by tasks on their own queues. Use
// stopAndWait() when the work must be finished on return.
void LocalWebSocketAudioServer::stop() {
    closeRawDumpLater();
    queue_->async(weakBind(weak_from_this(), &LocalWebSocketAudioServer::stopOnQueue));
}

void LocalWebSocketAudioServer::stopAndWait() {
    queue_->sync([this] { stopOnQueue(); });
    // Runs after the stream has stopped. The queue is serial, so dump writes queued earlier are
    // done before the file is closed.
    if (rawFileQueue_) rawFileQueue_->sync([this] { rawDump_.close(); });
}

// Ends only the owner and a waiting takeover. The listener stays open and other sessions stay
// connected, so a later hello can start the stream again.
void LocalWebSocketAudioServer::stopOnQueue() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    const SessionPtr active = stream_.owner();
    const SessionPtr pending = stream_.pending();
    resetSession();
    // Cancelled after the reset, so when their ends are reported neither session holds the stream
    // and no second reset follows.
    if (active) active->cancel();
    if (pending && pending != active) pending->cancel();
}

// MARK: - Raw dump

void LocalWebSocketAudioServer::receiveDumpChunk(const PcmChunk& chunk) {
    KESTOVA_DCHECK_ON_QUEUE(rawFileQueue_);
    rawDump_.write(chunk);
}

void LocalWebSocketAudioServer::closeRawDumpLater() {
    // Null when the dump is disabled, which lets callers use this without checking the
    // configuration.
    if (!rawFileQueue_) return;
    rawFileQueue_->async(weakCallback(weak_from_this(), [](LocalWebSocketAudioServer& self) {
        KESTOVA_DCHECK_ON_QUEUE(self.rawFileQueue_);
        self.rawDump_.close();
    }));
}

}  // namespace kestova
