#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/OneShotTimer.h"
#include "core/TaskQueue.h"
#include "websocket/CompanionConnection.h"
#include "websocket/CompanionMessages.h"

namespace kestova {

// One client of the audio WebSocket, from accept until its connection ends:
// it owns the connection, its deadline (authentication, then hello), its
// reads (ticket, hello, then the streaming read loop) and its sends, with the
// bound on audio that waits unsent. What the stream means to the server
// (ticket check, takeover, framing, recording) goes to its Delegate.
//
// Lives on the server's serial queue: created, called and destroyed there,
// and every handler of its connection runs there. Handlers and timers hold
// the session weakly; the session holds its delegate weakly.
class CompanionClientSession : public std::enable_shared_from_this<CompanionClientSession> {
public:
    using SessionPtr = std::shared_ptr<CompanionClientSession>;
    // Runs only while the session exists.
    using Completion = std::function<void(const SessionPtr& session, std::optional<std::string> error)>;

    // The server side of a session; all calls on the queue.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // True admits the client and spends the ticket.
        virtual bool consumeTicket(const std::string& ticket) = 0;
        virtual void sessionStateChanged(const SessionPtr& session, const CompanionConnectionState& state) = 0;
        // The session's deadline is gone: it no longer waits for authentication or hello.
        virtual void sessionStoppedWaiting() = 0;
        virtual void sessionSentHello(const SessionPtr& session, const CompanionHello& hello) = 0;
        // The session owns the stream; its reads and sends matter only then.
        virtual bool isStreamingSession(const CompanionClientSession* session) const = 0;
        // An audio frame went out; posted in a later task.
        virtual void sessionSentAudio(const SessionPtr& session) = 0;
    };

    static constexpr std::size_t kMaxPreAuthMessageBytes = 4096;
    static constexpr std::chrono::milliseconds kAuthenticationTimeout{5000};
    // After auth_ok, the client has this long for its hello, which is a small
    // JSON object like the authentication message.
    static constexpr std::chrono::milliseconds kHelloTimeout{5000};
    static constexpr std::size_t kMaxHelloMessageBytes = 4096;
    // Ten seconds of 16 kHz 16-bit mono audio.
    static constexpr std::size_t kMaxUnsentAudioBytes = 10 * 16000 * 2;

    static SessionPtr create(std::shared_ptr<CompanionConnection> connection, std::shared_ptr<TaskQueue> queue,
                             std::weak_ptr<Delegate> delegate);

    CompanionClientSession(const CompanionClientSession&) = delete;
    CompanionClientSession& operator=(const CompanionClientSession&) = delete;

    // Arms the authentication deadline, asks for the ticket and starts the connection.
    void start();
    // True from start() until the deadline is cancelled (not when it fires:
    // the session then waits for its end).
    bool isWaiting() const { return waiting_; }
    void cancelDeadline();
    // Ends the connection; its end reaches the delegate in a later task.
    void cancel();

    // The read loop of a session that owns the stream.
    void receiveWhileStreaming();
    void sendText(std::string text, Completion completion);
    // Sends the error and closes once it went out (or failed).
    void sendError(const CompanionError& error);
    // For a deadline: the error goes out if it can, and the connection's
    // close grace period bounds the goodbye even when the peer reads nothing.
    void sendErrorAndClose(const CompanionError& error);
    // A client that stopped reading is closed rather than buffered without bound.
    void sendAudioFrame(std::string frame);

private:
    CompanionClientSession(std::shared_ptr<CompanionConnection> connection, std::shared_ptr<TaskQueue> queue,
                           std::weak_ptr<Delegate> delegate);

    void armDeadline(std::chrono::milliseconds timeout, const CompanionError& error, const char* logText);
    void receiveAuthentication();
    static bool isUsable(const CompanionReceivedMessage& message, std::string_view purpose);
    void handleAuthenticationMessage(const CompanionReceivedMessage& message);
    void authOkSent(std::optional<std::string> error);
    void receiveHello();
    void handleHelloMessage(const CompanionReceivedMessage& message);
    void handleStreamingMessage(const CompanionReceivedMessage& message);
    void audioFrameSent(std::size_t frameBytes, std::optional<std::string> error);
    void handleState(const CompanionConnectionState& state);

    const std::shared_ptr<CompanionConnection> connection_;
    const std::shared_ptr<TaskQueue> queue_;
    const std::weak_ptr<Delegate> delegate_;
    // Queue only.
    OneShotTimer deadline_;
    bool waiting_ = false;
    std::size_t unsentAudioBytes_ = 0;
    bool audioOverflowed_ = false;
};

}  // namespace kestova
