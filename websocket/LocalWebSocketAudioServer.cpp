#include "websocket/LocalWebSocketAudioServer.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/Log.h"
#include "core/RepeatedLogSummary.h"
#include "core/SerialTaskQueue.h"
#include "core/WeakCallback.h"
#include "localhost/SecureLocalFailureReporter.h"
#include "platform/BurstMemoryRelease.h"
#include "websocket/CompanionHelloValidation.h"
#include "websocket/LocalWebSocketListener.h"

namespace kestova {

std::shared_ptr<LocalWebSocketAudioServer> LocalWebSocketAudioServer::create(Configuration configuration,
                                                                             Scheduler& scheduler) {
    std::shared_ptr<LocalWebSocketAudioServer> server(
        new LocalWebSocketAudioServer(std::move(configuration), scheduler));
    std::weak_ptr<LocalWebSocketAudioServer> weak = server;
    server->failureReporter_->onFailure = weakCallback(weak, [](LocalWebSocketAudioServer& self, const std::string& message) {
        if (self.onSecureLocalFailure) self.onSecureLocalFailure(message);
    });
    if (server->configuration_.audioPipeline) {
        // Runs on the pipeline's queue: copy once, then hand the chunk over.
        server->configuration_.audioPipeline->onSamples = [weak](const PcmChunk& samples) {
            auto self = weak.lock();
            if (!self) return;
            auto chunk = std::make_shared<const PcmChunk>(samples);
            if (self->configuration_.audioDumpEnabled) {
                self->rawFileQueue_->async([weak, chunk] {
                    if (auto server = weak.lock()) server->rawDump_.write(*chunk);
                });
            }
            self->queue_->async([weak, chunk] {
                if (auto server = weak.lock()) server->frameAndSend(*chunk);
            });
        };
    }
    return server;
}

LocalWebSocketAudioServer::LocalWebSocketAudioServer(Configuration configuration, Scheduler& scheduler)
    : configuration_(std::move(configuration)),
      scheduler_(scheduler),
      queue_(scheduler.makeSerialQueue("MacCompanionApp.WebSocketServer")),
      rawFileQueue_(scheduler.makeSerialQueue("MacCompanionApp.RawFileWrite")),
      memoryRelease_(BurstMemoryRelease::create(queue_, /*idleConnections=*/1)),
      failureReporter_(SecureLocalFailureReporter::create({.secure = isSecure(),
                                                           .silentSecureLocalVerification =
                                                               configuration_.silentSecureLocalVerification,
                                                           .pathName = "websocket",
                                                           .connectionName = "websocket connection",
                                                           .verificationInterval = kSilentVerificationInterval},
                                                          queue_, scheduler.clock())),
      failureLog_(RepeatedLogSummary::create(queue_, kFailureLogWindow, kFailuresLoggedInFullPerWindow,
                                             [](const std::string& error, std::size_t omitted) {
                                                 return "MacCompanionApp: " + std::to_string(omitted) +
                                                        " more websocket connections failed in the last 10 s "
                                                        "with error=" + error;
                                             })),
      limitLog_(RepeatedLogSummary::create(queue_, kFailureLogWindow, 1, [](const std::string&, std::size_t omitted) {
          return "MacCompanionApp: " + std::to_string(omitted) +
                 " more waiting websocket connections closed at the limit in the last 10 s";
      })),
      rawDump_(scheduler.clock()),
      permissionWatch_({configuration_.probeSystemAudioTap, configuration_.microphonePermissionGranted}) {}

LocalWebSocketAudioServer::~LocalWebSocketAudioServer() {
    if (listener_) {
        // The acceptor belongs to the queue's thread; close it there.
        queue_->async([listener = listener_] { listener->close(); });
    }
}

// MARK: - Listener

Expected<Done, std::string> LocalWebSocketAudioServer::start() {
    if (listener_) return Done{};
    auto serialQueue = std::dynamic_pointer_cast<SerialTaskQueue>(queue_);
    if (!serialQueue) return Unexpected{std::string("the server's queue cannot run sockets")};
    boost::system::error_code addressError;
    const auto address = boost::asio::ip::make_address(configuration_.host, addressError);
    if (addressError) return Unexpected{"invalid listen address " + configuration_.host + ": " + addressError.message()};

    auto listener = std::make_shared<LocalWebSocketListener>(serialQueue->ioContext(), configuration_.tlsContext,
                                                             configuration_.path);
    std::weak_ptr<LocalWebSocketAudioServer> weak = weak_from_this();
    listener->onNewConnection = [weak](std::shared_ptr<CompanionConnection> connection) {
        if (auto self = weak.lock()) self->handleNewConnection(connection);
    };
    listener->onFailed = [weak](const std::string& error) {
        auto self = weak.lock();
        if (!self) return;
        logLine("MacCompanionApp WebSocket listener state: failed(" + error + ")");
        self->reportSecureLocalFailure("websocket listener failed", error, std::nullopt);
    };
    // A port already in use fails the start here rather than leaving the
    // companion running without an audio endpoint.
    auto bound = queue_->syncResult([&] { return listener->listen(address, configuration_.port); });
    if (!bound) {
        logLine("MacCompanionApp WebSocket listener state: failed(" + bound.error() + ")");
        return Unexpected{bound.error()};
    }
    boundPort_.store(*bound);
    listener_ = std::move(listener);
    logLine("MacCompanionApp WebSocket listener state: ready");
    return Done{};
}

void LocalWebSocketAudioServer::acceptConnection(std::shared_ptr<CompanionConnection> connection) {
    queue_->async([weak = weak_from_this(), connection = std::move(connection)] {
        if (auto self = weak.lock()) self->handleNewConnection(connection);
    });
}

void LocalWebSocketAudioServer::handleNewConnection(const ConnectionPtr& connection) {
    makeRoomForWaitingConnection();
    connections_[connection.get()] = connection;
    waitingOrder_.push_back(connection);
    memoryRelease_->connectionsChanged(connections_.size());
    std::weak_ptr<LocalWebSocketAudioServer> weakSelf = weak_from_this();
    WeakConnection weakConnection = connection;
    connection->setStateHandler([weakSelf, weakConnection](const CompanionConnectionState& state) {
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (self && connection) self->handleConnectionState(connection, state);
    });
    scheduleAuthTimeout(connection);
    receiveAuthentication(connection);
    connection->start();
}

// Connections that have not sent their hello yet (each has a pending
// deadline) are capped: a newcomer beyond the cap closes the oldest of them,
// so a local flood cannot use up the descriptors while a legitimate client
// still gets through.
void LocalWebSocketAudioServer::makeRoomForWaitingConnection() {
    const auto isWaiting = [this](const WeakConnection& weak) {
        auto connection = weak.lock();
        return connection && authTimeouts_.count(connection.get()) == 1;
    };
    if (waitingOrder_.size() > 2 * kMaximumWaitingConnections) {
        std::erase_if(waitingOrder_, [&](const WeakConnection& weak) { return !isWaiting(weak); });
    }
    if (authTimeouts_.size() < kMaximumWaitingConnections) return;
    while (!waitingOrder_.empty()) {
        auto oldest = waitingOrder_.front().lock();
        const bool waiting = isWaiting(waitingOrder_.front());
        waitingOrder_.pop_front();
        if (!waiting) continue;
        if (limitLog_->admit("limit")) {
            logLine("MacCompanionApp: websocket server at its limit of " + std::to_string(kMaximumWaitingConnections) +
                    " connections waiting for authentication or hello; closed the oldest");
        }
        cancelAuthTimeout(oldest.get());
        oldest->cancel();
        return;
    }
}

void LocalWebSocketAudioServer::handleConnectionState(const ConnectionPtr& connection,
                                                      const CompanionConnectionState& state) {
    using Kind = CompanionConnectionState::Kind;
    // Repeated identical failures (a flood of aborted handshakes) are summed up.
    const bool logInFull = state.kind != Kind::failed || failureLog_->admit(state.error);
    if (logInFull) logLine("MacCompanionApp connection state: " + state.description());
    if (state.kind != Kind::cancelled && state.kind != Kind::failed) return;
    if (state.kind == Kind::failed && logInFull) {
        logLine(
            "MacCompanionApp: websocket connection failed after listener startup; treating as client/session "
            "failure, not secure-localhost loss.");
    }
    closeRawDumpLater();
    queue_->async([weak = weak_from_this(), connection] {
        if (auto self = weak.lock()) self->handleConnectionEnd(connection);
    });
    if (state.kind == Kind::failed) verifyAfterConnectionFailure("websocket connection failed", state.error);
}

void LocalWebSocketAudioServer::verifyAfterConnectionFailure(const std::string& context, const std::string& error) {
    failureReporter_->verifyAfterConnectionFailure(context, error);
}

void LocalWebSocketAudioServer::reportSecureLocalFailure(const std::string& context, const std::string& error,
                                                         std::optional<std::string> message) {
    failureReporter_->report(context, error, std::move(message));
}

// MARK: - Authentication

void LocalWebSocketAudioServer::scheduleAuthTimeout(const ConnectionPtr& connection) {
    WeakConnection weakConnection = connection;
    authTimeouts_[connection.get()] =
        queue_->asyncAfter(kAuthenticationTimeout, [weak = weak_from_this(), weakConnection] {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (self && connection) self->sendErrorAndClose(connection, CompanionError::authenticationTimedOut());
        });
}

void LocalWebSocketAudioServer::scheduleHelloTimeout(const ConnectionPtr& connection) {
    WeakConnection weakConnection = connection;
    authTimeouts_[connection.get()] =
        queue_->asyncAfter(kHelloTimeout, [weak = weak_from_this(), weakConnection] {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (!self || !connection) return;
            logLine("MacCompanionApp: closing websocket connection that sent no hello in time");
            self->sendErrorAndClose(connection, CompanionError::negotiationTimedOut());
        });
}

void LocalWebSocketAudioServer::cancelAuthTimeout(const CompanionConnection* connection) {
    auto found = authTimeouts_.find(connection);
    if (found == authTimeouts_.end()) return;
    found->second.cancel();
    authTimeouts_.erase(found);
}

void LocalWebSocketAudioServer::receiveAuthentication(const ConnectionPtr& connection) {
    WeakConnection weakConnection = connection;
    connection->receiveMessage(kMaxPreAuthMessageBytes,
                               [weak = weak_from_this(), weakConnection](CompanionReceivedMessage message) {
                                   auto self = weak.lock();
                                   auto connection = weakConnection.lock();
                                   if (self && connection) self->handleAuthenticationMessage(connection, message);
                               });
}

void LocalWebSocketAudioServer::handleAuthenticationMessage(const ConnectionPtr& connection,
                                                            const CompanionReceivedMessage& message) {
    if (message.error) {
        logLine("MacCompanionApp receive error: " + *message.error);
        return;
    }
    if (!message.content || !message.opcode) {
        logLine("MacCompanionApp: missing WebSocket metadata for auth");
        return;
    }
    const std::string& content = *message.content;
    if (content.size() > kMaxPreAuthMessageBytes) {
        sendError(connection, CompanionError::authenticationPayloadTooLarge());
        return;
    }
    if (*message.opcode != WebSocketOpcode::text) {
        sendError(connection, CompanionError::authenticationRequiresText());
        return;
    }
    const auto json = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        logLine("MacCompanionApp: failed to decode initial websocket message.");
        sendError(connection, CompanionError::authenticationInvalid());
        return;
    }
    std::optional<std::string> type;
    if (json.is_object()) {
        auto found = json.find("type");
        if (found != json.end() && found->is_string()) type = found->get<std::string>();
    }
    if (type != "auth") {
        logLine("MacCompanionApp: unexpected initial message type: " + type.value_or("nil"));
        sendError(connection, CompanionError::authenticationRequired());
        return;
    }
    auto request = decodeAuthRequest(content);
    if (!request) {
        logLine("MacCompanionApp: failed to decode initial websocket message.");
        sendError(connection, CompanionError::authenticationInvalid());
        return;
    }
    const bool admitted =
        configuration_.consumeWebSocketTicket && configuration_.consumeWebSocketTicket(request->wsTicket);
    if (admitted) {
        sendAuthOk(connection);
    } else {
        sendError(connection, CompanionError::authenticationFailed());
    }
}

void LocalWebSocketAudioServer::sendText(
    const ConnectionPtr& connection, std::string text,
    std::function<void(LocalWebSocketAudioServer&, const ConnectionPtr&, std::optional<std::string>)> completion) {
    WeakConnection weakConnection = connection;
    connection->send(WebSocketOpcode::text, std::move(text),
                     [weak = weak_from_this(), weakConnection, completion = std::move(completion)](
                         std::optional<std::string> error) {
                         auto self = weak.lock();
                         auto connection = weakConnection.lock();
                         if (self && connection) completion(*self, connection, std::move(error));
                     });
}

void LocalWebSocketAudioServer::sendAuthOk(const ConnectionPtr& connection) {
    sendText(connection, encode(CompanionAuthOk{}),
             [](LocalWebSocketAudioServer& self, const ConnectionPtr& connection, std::optional<std::string> error) {
                 if (error) {
                     logLine("MacCompanionApp: failed to send auth_ok: " + *error);
                     connection->cancel();
                     return;
                 }
                 self.cancelAuthTimeout(connection.get());
                 self.scheduleHelloTimeout(connection);
                 self.receiveHello(connection);
             });
}

void LocalWebSocketAudioServer::receiveHello(const ConnectionPtr& connection) {
    WeakConnection weakConnection = connection;
    connection->receiveMessage(kMaxHelloMessageBytes,
                               [weak = weak_from_this(), weakConnection](CompanionReceivedMessage message) {
                                   auto self = weak.lock();
                                   auto connection = weakConnection.lock();
                                   if (self && connection) self->handleHelloMessage(connection, message);
                               });
}

void LocalWebSocketAudioServer::handleHelloMessage(const ConnectionPtr& connection,
                                                   const CompanionReceivedMessage& message) {
    if (message.error) {
        logLine("MacCompanionApp receive error: " + *message.error);
        return;
    }
    if (!message.content || !message.opcode) {
        logLine("MacCompanionApp: missing WebSocket metadata for hello");
        return;
    }
    if (*message.opcode != WebSocketOpcode::text) {
        logLine("MacCompanionApp: unexpected opcode for hello: " + std::string(describe(*message.opcode)));
        connection->cancel();
        return;
    }
    if (message.content->size() > kMaxHelloMessageBytes) {
        sendError(connection, CompanionError::negotiationPayloadTooLarge());
        return;
    }
    auto hello = decodeHello(*message.content);
    if (!hello) {
        logLine("MacCompanionApp: failed to decode hello message: " + hello.error());
        sendError(connection, CompanionError::negotiationPayloadInvalid());
        return;
    }
    cancelAuthTimeout(connection.get());
    takeOver(connection, *hello);
}

// MARK: - Session

void LocalWebSocketAudioServer::takeOver(const ConnectionPtr& connection, const CompanionHello& hello) {
    const ConnectionPtr active = connectionOwnership_.activeConnection;
    const ConnectionPtr pending = connectionOwnership_.pendingConnection;
    const bool previousSession = active || pending;
    if (pendingHelloStart_) {
        pendingHelloStart_->cancel();
        pendingHelloStart_.reset();
    }
    if (active && active != connection) active->cancel();
    if (pending && pending != connection && pending != active) pending->cancel();
    closeRawDumpLater();
    resetSession();
    if (!previousSession) {
        connectionOwnership_.activeConnection = connection;
        connectionOwnership_.pendingConnection.reset();
        beginSession(connection, hello);
        return;
    }
    connectionOwnership_.activeConnection.reset();
    connectionOwnership_.pendingConnection = connection;
    pendingHelloStart_ =
        queue_->asyncAfter(kPreemptedSessionRestartDelay, [weak = weak_from_this(), connection, hello] {
            auto self = weak.lock();
            if (!self || !self->connectionOwnership_.isPending(connection.get())) return;
            self->connectionOwnership_.pendingConnection.reset();
            self->connectionOwnership_.activeConnection = connection;
            if (self->pendingHelloStart_) {
                self->pendingHelloStart_->cancel();
                self->pendingHelloStart_.reset();
            }
            self->beginSession(connection, hello);
        });
}

void LocalWebSocketAudioServer::beginSession(const ConnectionPtr& connection, const CompanionHello& hello) {
    using V = CompanionHelloValidation;
    const auto result = V::validate(hello, /*systemAudioAvailable=*/true);
    if (std::holds_alternative<V::UnexpectedType>(result)) {
        logLine("MacCompanionApp: unexpected message type: " + hello.type);
        connection->cancel();
        return;
    }
    cancelAuthTimeout(connection.get());
    if (auto* unavailable = std::get_if<V::LoopbackUnavailable>(&result)) {
        sendError(connection, {unavailable->code, unavailable->message});
        return;
    }
    if (auto* invalid = std::get_if<V::InvalidHello>(&result)) {
        sendError(connection, {invalid->code, invalid->message});
        return;
    }
    if (std::holds_alternative<V::UnsupportedFormat>(result)) {
        logLine("MacCompanionApp: unsupported audio format requested");
        connection->cancel();
        return;
    }
    const auto targetFrameBytes = std::get<V::Accepted>(result).targetFrameBytes;
    auto& pipeline = *configuration_.audioPipeline;
    pipeline.configure(static_cast<int>(hello.bufferSize), hello.micGain, hello.loopbackGain);
    permissionWatch_.beginSession();
    framer_.reset(static_cast<std::size_t>(targetFrameBytes));
    logLine("MacCompanionApp: negotiated audio framing - bufferSize(samples): " + std::to_string(hello.bufferSize) +
            ", targetFrameBytes: " + std::to_string(targetFrameBytes));
    sendText(connection, encode(CompanionReady{16000, 1, 16, CompanionCaptureState::starting}),
             [](LocalWebSocketAudioServer&, const ConnectionPtr& connection, std::optional<std::string> error) {
                 if (!error) return;
                 logLine("MacCompanionApp: failed to send ready: " + *error);
                 connection->cancel();
             });
    if (configuration_.audioDumpEnabled) {
        rawFileQueue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->rawDump_.open();
        });
    }
    captureState_ = CompanionNativeCaptureState::starting;
    if (pipeline.start()) {
        receiveWhileStreaming(connection);
    } else {
        captureState_ = CompanionNativeCaptureState::failed;
        sendError(connection, CompanionError::captureFailedToStart());
    }
}

void LocalWebSocketAudioServer::receiveWhileStreaming(const ConnectionPtr& connection) {
    WeakConnection weakConnection = connection;
    connection->receiveMessage(CompanionConnection::kUnlimited,
                               [weak = weak_from_this(), weakConnection](CompanionReceivedMessage message) {
                                   auto self = weak.lock();
                                   auto connection = weakConnection.lock();
                                   if (self && connection) self->handleStreamingMessage(connection, message);
                               });
}

void LocalWebSocketAudioServer::handleStreamingMessage(const ConnectionPtr& connection,
                                                       const CompanionReceivedMessage& message) {
    if (message.error) {
        logLine("MacCompanionApp: streaming receive error: " + *message.error);
        connection->cancel();
        return;
    }
    if (!connectionOwnership_.isActive(connection.get())) return;
    if (!message.content && !message.opcode) {
        if (message.isComplete) {
            logLine("MacCompanionApp: websocket stream ended by client");
            connection->cancel();
            return;
        }
    } else if (message.opcode) {
        switch (*message.opcode) {
            case WebSocketOpcode::close:
                logLine("MacCompanionApp: websocket client requested graceful close");
                connection->cancel();
                return;
            case WebSocketOpcode::ping:
            case WebSocketOpcode::pong:
                break;
            default:
                logLine("MacCompanionApp: ignoring unexpected websocket opcode during streaming: " +
                        std::string(describe(*message.opcode)));
                break;
        }
    } else {
        logLine("MacCompanionApp: streaming message missing websocket metadata");
    }
    receiveWhileStreaming(connection);
}

void LocalWebSocketAudioServer::frameAndSend(const PcmChunk& chunk) {
    if (!connectionOwnership_.activeConnection) return;
    for (auto& frame : framer_.append(chunk)) {
        auto active = connectionOwnership_.activeConnection;
        if (!active) break;
        sendAudioFrame(active, std::move(frame));
    }
}

void LocalWebSocketAudioServer::sendAudioFrame(const ConnectionPtr& connection, std::string frame) {
    auto& backlog = audioBacklogs_[connection.get()];
    if (backlog.overflowed) return;
    // A client that stopped reading must not make the companion buffer
    // audio without bound.
    if (backlog.unsentBytes > kMaxUnsentAudioBytes) {
        backlog.overflowed = true;
        logLine("MacCompanionApp: closing websocket connection that stopped reading audio; " +
                std::to_string(backlog.unsentBytes) + " bytes (more than 10 seconds) wait unsent");
        connection->cancel();
        return;
    }
    const std::size_t frameBytes = frame.size();
    backlog.unsentBytes += frameBytes;
    WeakConnection weakConnection = connection;
    connection->send(WebSocketOpcode::binary, std::move(frame),
                     [weak = weak_from_this(), weakConnection, frameBytes](std::optional<std::string> error) {
                         auto self = weak.lock();
                         auto connection = weakConnection.lock();
                         if (!self || !connection) return;
                         if (auto found = self->audioBacklogs_.find(connection.get());
                             found != self->audioBacklogs_.end()) {
                             found->second.unsentBytes -= std::min(found->second.unsentBytes, frameBytes);
                         }
                         if (error) {
                             logLine("MacCompanionApp: failed to send audio frame: " + *error);
                             connection->cancel();
                             return;
                         }
                         self->queue_->async([weak, weakConnection] {
                             auto self = weak.lock();
                             auto connection = weakConnection.lock();
                             if (self && connection && self->connectionOwnership_.isActive(connection.get())) {
                                 self->confirmStreaming();
                             }
                         });
                     });
}

void LocalWebSocketAudioServer::handleCaptureStateChanged(CompanionNativeCaptureState state) {
    queue_->async([weak = weak_from_this(), state] {
        if (auto self = weak.lock()) self->applyCaptureState(state);
    });
}

void LocalWebSocketAudioServer::applyCaptureState(CompanionNativeCaptureState state) {
    captureState_ = state;
    switch (state) {
        case CompanionNativeCaptureState::streaming:
            confirmStreaming();
            break;
        case CompanionNativeCaptureState::failed:
            streamingReadySent_ = false;
            streamingReadyPending_ = false;
            setRecordingActive(false);
            if (auto active = connectionOwnership_.activeConnection) {
                sendError(active, CompanionError::captureFailedToBecomeReady());
            }
            break;
        case CompanionNativeCaptureState::starting:
        case CompanionNativeCaptureState::recovering:
            framer_.discardPending();
            streamingReadySent_ = false;
            streamingReadyPending_ = false;
            setRecordingActive(false);
            break;
    }
}

void LocalWebSocketAudioServer::confirmStreaming() {
    auto active = connectionOwnership_.activeConnection;
    if (streamingReadySent_ || streamingReadyPending_ || !active ||
        captureState_ != CompanionNativeCaptureState::streaming) {
        return;
    }
    streamingReadyPending_ = true;
    sendText(active, encode(CompanionReady{16000, 1, 16, CompanionCaptureState::readyAndStreaming}),
             [](LocalWebSocketAudioServer& self, const ConnectionPtr& connection, std::optional<std::string> error) {
                 if (error) {
                     logLine("MacCompanionApp: failed to send ready-and-streaming: " + *error);
                     connection->cancel();
                     return;
                 }
                 self.queue_->async([weak = self.weak_from_this(), weakConnection = WeakConnection(connection)] {
                     auto self = weak.lock();
                     auto connection = weakConnection.lock();
                     if (!self || !connection || !self->connectionOwnership_.isActive(connection.get())) return;
                     self->streamingReadySent_ = true;
                     self->streamingReadyPending_ = false;
                     self->setRecordingActive(true);
                 });
             });
}

void LocalWebSocketAudioServer::resetSession() {
    if (pendingHelloStart_) {
        pendingHelloStart_->cancel();
        pendingHelloStart_.reset();
    }
    connectionOwnership_.clear();
    setRecordingActive(false);
    framer_.reset();
    streamingReadySent_ = false;
    streamingReadyPending_ = false;
    captureState_.reset();
    if (configuration_.audioPipeline) configuration_.audioPipeline->stop();
}

void LocalWebSocketAudioServer::setRecordingActive(bool active) {
    if (recordingActive_.load() == active) return;
    recordingActive_.store(active);
    if (active) {
        if (configuration_.inputVolumeGuard) configuration_.inputVolumeGuard->engage();
        if (connectionOwnership_.activeConnection) {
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
    if (!recordingActive_.load() || !connectionOwnership_.activeConnection) return;
    const auto revoked = permissionWatch_.takeLoss();
    if (!revoked) return;
    if (onPermissionsRevoked) onPermissionsRevoked(*revoked);
    const CompanionError error = revoked->micMissing && revoked->systemAudioMissing
                                     ? CompanionError::permissionsRevoked()
                                 : revoked->micMissing ? CompanionError::microphonePermissionRevoked()
                                                       : CompanionError::systemAudioPermissionRevoked();
    if (auto active = connectionOwnership_.activeConnection) {
        sendError(active, error);
    } else {
        stop();
    }
}

void LocalWebSocketAudioServer::sendError(const ConnectionPtr& connection, const CompanionError& error) {
    sendText(connection, encode(error),
             [](LocalWebSocketAudioServer&, const ConnectionPtr& connection, std::optional<std::string>) {
                 connection->cancel();
             });
}

// A deadline must end the connection even when the peer reads nothing: the
// error goes out if it can, and the connection's close grace period bounds
// the goodbye.
void LocalWebSocketAudioServer::sendErrorAndClose(const ConnectionPtr& connection, const CompanionError& error) {
    sendError(connection, error);
    connection->cancel();
}

void LocalWebSocketAudioServer::stop() {
    closeRawDumpLater();
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopOnQueue();
    });
}

void LocalWebSocketAudioServer::stopAndWait() {
    queue_->sync([this] { stopOnQueue(); });
    rawFileQueue_->sync([this] { rawDump_.close(); });
}

void LocalWebSocketAudioServer::stopOnQueue() {
    const ConnectionPtr active = connectionOwnership_.activeConnection;
    const ConnectionPtr pending = connectionOwnership_.pendingConnection;
    if (pendingHelloStart_) {
        pendingHelloStart_->cancel();
        pendingHelloStart_.reset();
    }
    resetSession();
    if (active) active->cancel();
    if (pending && pending != active) pending->cancel();
}

void LocalWebSocketAudioServer::handleConnectionEnd(const ConnectionPtr& connection) {
    cancelAuthTimeout(connection.get());
    bool owned = false;
    if (connectionOwnership_.isActive(connection.get())) {
        connectionOwnership_.activeConnection.reset();
        owned = true;
    }
    if (connectionOwnership_.isPending(connection.get())) {
        connectionOwnership_.pendingConnection.reset();
        owned = true;
    }
    if (!connectionOwnership_.pendingConnection && pendingHelloStart_) {
        pendingHelloStart_->cancel();
        pendingHelloStart_.reset();
    }
    if (owned) resetSession();
    audioBacklogs_.erase(connection.get());
    connections_.erase(connection.get());
    memoryRelease_->connectionsChanged(connections_.size());
}

// MARK: - Raw dump

void LocalWebSocketAudioServer::closeRawDumpLater() {
    rawFileQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->rawDump_.close();
    });
}

}  // namespace kestova
