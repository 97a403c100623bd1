/*
 * Leads one client from its connection to the audio stream: an auth message with a ticket, the
 * auth_ok reply, a hello that is passed to the delegate, then audio frames out while incoming
 * messages are read and ignored. Each stage asks the connection for one message and names the
 * handler that decides what follows. One deadline runs from start() until a valid hello, renewed
 * when auth_ok is sent. Everything runs on the session's queue, and callbacks hold the session
 * weakly, so something else must own it. Ending goes through the connection's cancel(), and state
 * changes reach the delegate from there.
 */
#include "websocket/CompanionClientSession.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

CompanionClientSession::SessionPtr CompanionClientSession::create(std::shared_ptr<CompanionConnection> connection,
                                                                  std::shared_ptr<TaskQueue> queue,
                                                                  std::weak_ptr<Delegate> delegate) {
    // The callbacks need weak_from_this(), which works only once a shared_ptr owns the session.
    // They are therefore set up in start() and not in the constructor.
    return SessionPtr(new CompanionClientSession(std::move(connection), std::move(queue), std::move(delegate)));
}

CompanionClientSession::CompanionClientSession(std::shared_ptr<CompanionConnection> connection,
                                               std::shared_ptr<TaskQueue> queue, std::weak_ptr<Delegate> delegate)
    : connection_(std::move(connection)), queue_(std::move(queue)), delegate_(std::move(delegate)) {}

void CompanionClientSession::start() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // The connection is started last, when the state handler, the deadline and the first receive
    // are in place. The deadline thus covers the TLS handshake and the upgrade too, not just the
    // wait for the auth message.
    connection_->setStateHandler(weakBind(weak_from_this(), &CompanionClientSession::handleState));
    waiting_ = true;
    armDeadline(kAuthenticationTimeout, CompanionError::authenticationTimedOut(), nullptr);
    receiveAuthentication();
    connection_->start();
}

void CompanionClientSession::handleState(const CompanionConnectionState& state) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (auto delegate = delegate_.lock()) delegate->sessionStateChanged(shared_from_this(), state);
}

// MARK: - Deadline

// The deadline cannot be dodged: it holds the session only weakly, and a
// peer that reads nothing is closed all the same.
void CompanionClientSession::armDeadline(std::chrono::milliseconds timeout, const CompanionError& error,
                                         const char* logText) {
    // The error is captured by value, since callers pass a temporary that is gone when the
    // deadline fires. A null logText means the timeout is not logged.
    deadline_.start(queue_, timeout, weakCallback(weak_from_this(), [error, logText](CompanionClientSession& self) {
                        if (logText) logLine(logText);
                        self.sendErrorAndClose(error);
                    }));
}

void CompanionClientSession::cancelDeadline() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // The delegate is told once that the waiting is over; a second call returns here.
    if (!waiting_) return;
    deadline_.cancel();
    waiting_ = false;
    if (auto delegate = delegate_.lock()) delegate->sessionStoppedWaiting();
}

void CompanionClientSession::cancel() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    connection_->cancel();
}

// A message before streaming is usable once it carries no receive error and
// has its content and opcode; otherwise the reason is logged and the session
// waits for the connection to end.
bool CompanionClientSession::isUsable(const CompanionReceivedMessage& message, std::string_view purpose) {
    // False also means that no further message is asked for. The deadline keeps running, so a
    // session stuck at this point is still closed.
    if (message.error) {
        logLine("MacCompanionApp receive error: " + *message.error);
        return false;
    }
    // A close frame arrives with an opcode but no content, and the end of the stream with neither,
    // so both land here.
    if (!message.content || !message.opcode) {
        logLine("MacCompanionApp: missing WebSocket metadata for " + std::string(purpose));
        return false;
    }
    return true;
}

// MARK: - Authentication

void CompanionClientSession::receiveAuthentication() {
    connection_->receiveMessage(kMaxPreAuthMessageBytes,
                                weakBind(weak_from_this(), &CompanionClientSession::handleAuthenticationMessage));
}

void CompanionClientSession::handleAuthenticationMessage(const CompanionReceivedMessage& message) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (!isUsable(message, "auth")) return;
    const std::string& content = *message.content;
    // The connection hands over a message that is too long cut off just past the limit, so the
    // size is tested before any attempt to parse it.
    if (content.size() > kMaxPreAuthMessageBytes) {
        sendError(CompanionError::authenticationPayloadTooLarge());
        return;
    }
    if (*message.opcode != WebSocketOpcode::text) {
        sendError(CompanionError::authenticationRequiresText());
        return;
    }
    // With exceptions turned off, bad JSON gives a discarded value to test for instead of throwing
    // out of the handler.
    const auto json = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        logLine("MacCompanionApp: failed to decode initial websocket message.");
        sendError(CompanionError::authenticationInvalid());
        return;
    }
    // Stays empty when the message is no object or its type is missing or no string. An empty
    // optional differs from "auth", so all of these are answered as authentication required.
    std::optional<std::string> type;
    if (json.is_object()) {
        auto found = json.find("type");
        if (found != json.end() && found->is_string()) type = found->get<std::string>();
    }
    if (type != "auth") {
        logLine("MacCompanionApp: unexpected initial message type: " + type.value_or("nil"));
        sendError(CompanionError::authenticationRequired());
        return;
    }
    auto request = decodeAuthRequest(content);
    if (!request) {
        logLine("MacCompanionApp: failed to decode initial websocket message.");
        sendError(CompanionError::authenticationInvalid());
        return;
    }
    auto delegate = delegate_.lock();
    // The ticket is consumed only after every check on the message has passed, so a malformed
    // request does not use one up. A delegate that is gone counts as a refusal.
    if (delegate && delegate->consumeTicket(request->wsTicket)) {
        // The hello stage begins in authOkSent(), once the reply is written; until then the
        // authentication deadline still applies.
        sendText(encode(CompanionAuthOk{}),
                 [](const SessionPtr& session, std::optional<std::string> error) { session->authOkSent(error); });
    } else {
        sendError(CompanionError::authenticationFailed());
    }
}

void CompanionClientSession::authOkSent(std::optional<std::string> error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (error) {
        logLine("MacCompanionApp: failed to send auth_ok: " + *error);
        cancel();
        return;
    }
    // The hello deadline replaces the authentication deadline; the session still waits.
    armDeadline(kHelloTimeout, CompanionError::negotiationTimedOut(),
                "MacCompanionApp: closing websocket connection that sent no hello in time");
    receiveHello();
}

void CompanionClientSession::receiveHello() {
    connection_->receiveMessage(kMaxHelloMessageBytes,
                                weakBind(weak_from_this(), &CompanionClientSession::handleHelloMessage));
}

void CompanionClientSession::handleHelloMessage(const CompanionReceivedMessage& message) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (!isUsable(message, "hello")) return;
    if (*message.opcode != WebSocketOpcode::text) {
        logLine("MacCompanionApp: unexpected opcode for hello: " + std::string(describe(*message.opcode)));
        // A hello that is not text ends the connection without an error message, unlike the other
        // refusals in this method.
        cancel();
        return;
    }
    if (message.content->size() > kMaxHelloMessageBytes) {
        sendError(CompanionError::negotiationPayloadTooLarge());
        return;
    }
    auto hello = decodeHello(*message.content);
    if (!hello) {
        logLine("MacCompanionApp: failed to decode hello message: " + hello.error());
        sendError(CompanionError::negotiationPayloadInvalid());
        return;
    }
    // Ended before the delegate acts on the hello, so the timeout cannot close a session that has
    // just been accepted. After a refused hello the deadline stays armed.
    cancelDeadline();
    // No further message is read until receiveWhileStreaming() is called; this method does not
    // call it.
    if (auto delegate = delegate_.lock()) delegate->sessionSentHello(shared_from_this(), *hello);
}

// MARK: - Streaming

void CompanionClientSession::receiveWhileStreaming() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    connection_->receiveMessage(CompanionConnection::kUnlimited,
                                weakBind(weak_from_this(), &CompanionClientSession::handleStreamingMessage));
}

// Nothing a client sends while streaming reaches the session: a second hello
// is logged and ignored like any other message.
void CompanionClientSession::handleStreamingMessage(const CompanionReceivedMessage& message) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    auto delegate = delegate_.lock();
    if (!delegate) return;
    if (message.error) {
        logLine("MacCompanionApp: streaming receive error: " + *message.error);
        cancel();
        return;
    }
    // Returning without a new receive ends the reading for a session the delegate does not count
    // as streaming.
    if (!delegate->isStreamingSession(this)) return;
    // Neither content nor opcode marks the end of the stream if the message is complete. If it is
    // not, the session simply asks for the next one.
    if (!message.content && !message.opcode) {
        if (message.isComplete) {
            logLine("MacCompanionApp: websocket stream ended by client");
            cancel();
            return;
        }
    } else if (message.opcode) {
        switch (*message.opcode) {
            case WebSocketOpcode::close:
                logLine("MacCompanionApp: websocket client requested graceful close");
                cancel();
                return;
            case WebSocketOpcode::ping:
            case WebSocketOpcode::pong:
                break;
            // Text and binary messages end up here, including a second hello.
            default:
                logLine("MacCompanionApp: ignoring unexpected websocket opcode during streaming: " +
                        std::string(describe(*message.opcode)));
                break;
        }
    } else {
        logLine("MacCompanionApp: streaming message missing websocket metadata");
    }
    receiveWhileStreaming();
}

// MARK: - Sending

void CompanionClientSession::sendText(std::string text, Completion completion) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // The completion is given the session as an argument and need not capture it; a captured
    // shared pointer would make the connection's send queue keep its own session alive. If the
    // session is gone, the completion is not called.
    connection_->send(WebSocketOpcode::text, std::move(text),
                      weakCallback(weak_from_this(), [completion = std::move(completion)](
                                                         CompanionClientSession& self, std::optional<std::string> error) {
                          completion(self.shared_from_this(), std::move(error));
                      }));
}

void CompanionClientSession::sendError(const CompanionError& error) {
    // Cancels only when the send has ended, so the client can receive the reason before the close.
    sendText(encode(error), [](const SessionPtr& session, std::optional<std::string>) { session->cancel(); });
}

void CompanionClientSession::sendErrorAndClose(const CompanionError& error) {
    // Does not wait for the send to end, so a client that reads nothing cannot hold the session
    // open. The connection lets a write already in flight finish within its close grace period,
    // but drops messages still queued behind one.
    sendError(error);
    cancel();
}

void CompanionClientSession::sendAudioFrame(std::string frame) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    if (audioOverflowed_) return;
    // A client that stopped reading must not make the companion buffer
    // audio without bound.
    if (unsentAudioBytes_ > kMaxUnsentAudioBytes) {
        audioOverflowed_ = true;
        logLine("MacCompanionApp: closing websocket connection that stopped reading audio; " +
                std::to_string(unsentAudioBytes_) + " bytes (more than 10 seconds) wait unsent");
        cancel();
        return;
    }
    // Taken before the frame is moved away, and handed to audioFrameSent() so that exactly this
    // amount is subtracted again.
    const std::size_t frameBytes = frame.size();
    unsentAudioBytes_ += frameBytes;
    connection_->send(WebSocketOpcode::binary, std::move(frame),
                      weakBind(weak_from_this(), &CompanionClientSession::audioFrameSent, frameBytes));
}

void CompanionClientSession::audioFrameSent(std::size_t frameBytes, std::optional<std::string> error) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Capped at the current count, because an unsigned subtraction below zero would wrap to a huge
    // number and look like an overflow.
    unsentAudioBytes_ -= std::min(unsentAudioBytes_, frameBytes);
    if (error) {
        logLine("MacCompanionApp: failed to send audio frame: " + *error);
        cancel();
        return;
    }
    // Told in a later task, so the delegate does not run inside the connection's write handler
    // when it sends the next frame or cancels.
    queue_->async(weakCallback(weak_from_this(), [](CompanionClientSession& self) {
        if (auto delegate = self.delegate_.lock()) delegate->sessionSentAudio(self.shared_from_this());
    }));
}

}  // namespace kestova
