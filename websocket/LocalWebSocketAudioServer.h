#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/AudioSampleSource.h"
#include "capture/CompanionNativeCaptureState.h"
#include "capture/InputVolumeSessionGuard.h"
#include "core/Expected.h"
#include "localhost/LocalServerScaffold.h"
#include "core/OneShotTimer.h"
#include "core/Scheduler.h"
#include "localhost/LocalServerLimits.h"
#include "websocket/CaptureStreamIntake.h"
#include "websocket/CompanionClientSession.h"
#include "websocket/CompanionConnection.h"
#include "websocket/CompanionMessages.h"
#include "websocket/CompanionStreamOwnership.h"
#include "websocket/RawPcmDumpWriter.h"
#include "websocket/RecordingPermissionWatch.h"

namespace boost::asio::ssl {
class context;
}

namespace kestova {

class LocalServerScaffold;

// The audio WebSocket on the loopback interface. A client authenticates with
// a single-use ticket, asks for a format with a hello, and then receives the
// capture pipeline's PCM cut into binary frames of the negotiated size. One
// client is served at a time; a newer client's hello takes the stream over.
//
// Each client is a CompanionClientSession (its connection, deadline, reads,
// sends and audio backlog); who owns the stream, its takeover and readiness
// are a CompanionStreamOwnership; the capture's audio enters through a
// CaptureStreamIntake, which frames it on the audio thread. The server keeps
// the listener, the sessions and the recording state.
//
// All connection and session state lives on the "MacCompanionApp.WebSocketServer"
// queue; raw dump writes run on "MacCompanionApp.RawFileWrite", a queue that
// exists only when the dump is enabled.
class LocalWebSocketAudioServer : public std::enable_shared_from_this<LocalWebSocketAudioServer>,
                                  public CompanionClientSession::Delegate,
                                  public CaptureStreamIntake::Receiver {
public:
    struct Configuration {
        std::string host = "127.0.0.1";
        std::uint16_t port = 17777;
        std::string path = "/audio";
        std::shared_ptr<AudioSampleSource> audioPipeline;
        // The auth manager's ticket check: true admits the client and spends the ticket.
        std::function<bool(const std::string& ticket)> consumeWebSocketTicket;
        bool audioDumpEnabled = false;
        // TLS listener parameters; null serves plain WebSocket (insecure local mode).
        std::shared_ptr<boost::asio::ssl::context> tlsContext;
        // The TLS identity's silent verification: a user-facing message when the
        // certificate or its key can no longer be used. Null when there is no identity.
        std::function<std::optional<std::string>()> silentSecureLocalVerification;
        std::shared_ptr<InputVolumeSessionGuard> inputVolumeGuard;
        std::function<bool(const std::string& tapName)> probeSystemAudioTap;
        std::function<bool()> microphonePermissionGranted;
    };

    // Connections between accept and hello, at most.
    static constexpr std::size_t kMaximumWaitingConnections = LocalServerLimits::kMaximumWaitingConnections;
    // How long a client that took the stream over waits before its session begins.
    static constexpr std::chrono::milliseconds kPreemptedSessionRestartDelay{1000};
    static constexpr std::chrono::seconds kSilentVerificationInterval = LocalServerLimits::kSilentVerificationInterval;

    // Sets the pipeline's onSamples; the scheduler must outlive the server.
    static std::shared_ptr<LocalWebSocketAudioServer> create(Configuration configuration, Scheduler& scheduler);
    ~LocalWebSocketAudioServer() override;

    LocalWebSocketAudioServer(const LocalWebSocketAudioServer&) = delete;
    LocalWebSocketAudioServer& operator=(const LocalWebSocketAudioServer&) = delete;

    // Binds host:port and starts accepting. Needs a scheduler whose serial
    // queues run sockets (the system scheduler).
    Expected<Done, LocalListenFailure> start();
    // After start() returned, on the thread that called it: the second
    // loopback address (::1) when another process held it.
    const std::optional<HeldLoopbackPort>& heldSecondaryAddress() const { return heldSecondary_; }
    // Ends the current session and its connections; the listener stays.
    void stop();
    // stop(), returning once the session has ended: the input volume is back
    // where the session found it and the raw dump is closed. For a shutdown,
    // which must not leave the process before that has happened.
    void stopAndWait();

    // Readable from any thread.
    bool recordingActive() const { return recordingActive_.load(); }
    // The port actually bound, 0 before start().
    std::uint16_t boundPort() const { return boundPort_.load(); }

    // The mixed pipeline's state callback; the runtime connects it. Called on
    // the pipeline's queue, in order with its samples.
    void handleCaptureStateChanged(CompanionNativeCaptureState state) { intake_->captureStateChanged(state); }
    // A new client, before its WebSocket is started (the listener's entry).
    void acceptConnection(std::shared_ptr<CompanionConnection> connection);

    // The secure-local failure rule (see SecureLocalFailureReporter).
    void reportSecureLocalFailure(const std::string& context, const std::string& error,
                                  std::optional<std::string> message);
    // On the server's queue.
    void verifyAfterConnectionFailure(const std::string& context, const std::string& error);

    // Install before start(); invoked on the server's queue.
    std::function<void(bool active)> onRecordingStateChanged;
    std::function<void(const CompanionPermissionsRevoked&)> onPermissionsRevoked;
    std::function<void(const std::string& message)> onSecureLocalFailure;

private:
    using SessionPtr = CompanionClientSession::SessionPtr;
    using WeakSession = std::weak_ptr<CompanionClientSession>;

    LocalWebSocketAudioServer(Configuration configuration, Scheduler& scheduler);

    bool isSecure() const { return configuration_.tlsContext != nullptr; }

    // CompanionClientSession::Delegate, on the queue.
    bool consumeTicket(const std::string& ticket) override;
    void sessionStateChanged(const SessionPtr& session, const CompanionConnectionState& state) override;
    void sessionStoppedWaiting() override;
    void sessionSentHello(const SessionPtr& session, const CompanionHello& hello) override;
    bool isStreamingSession(const CompanionClientSession* session) const override;
    void sessionSentAudio(const SessionPtr& session) override;

    // CaptureStreamIntake::Receiver.
    void receiveFrames(std::vector<std::string>& frames) override;
    void receiveCaptureState(CompanionNativeCaptureState state) override;
    void receiveDumpChunk(const PcmChunk& chunk) override;

    // Sessions.
    void handleNewConnection(const std::shared_ptr<CompanionConnection>& connection);
    void makeRoomForWaitingConnection();
    void handleConnectionEnd(const SessionPtr& session);

    // The stream.
    void takeOver(const SessionPtr& session, const CompanionHello& hello);
    void beginSession(const SessionPtr& session, const CompanionHello& hello);
    void confirmStreaming();
    void streamingConfirmed(const WeakSession& session);
    void resetSession();
    void setRecordingActive(bool active);
    void checkPermissions();
    void stopOnQueue();

    // Posts the dump's close to rawFileQueue_.
    void closeRawDumpLater();

    Configuration configuration_;
    Scheduler& scheduler_;
    std::shared_ptr<TaskQueue> queue_;
    // Null unless the dump is enabled: no idle thread otherwise.
    std::shared_ptr<TaskQueue> rawFileQueue_;
    std::atomic<std::uint16_t> boundPort_{0};
    // Written by start() on the queue while its caller waits, read by that caller.
    std::optional<HeldLoopbackPort> heldSecondary_;
    // The listener, the log summaries, the memory release and the failure rule.
    const std::shared_ptr<LocalServerScaffold> scaffold_;
    // Set by create(), before any audio can arrive; runs on the capture's queue.
    std::unique_ptr<CaptureStreamIntake> intake_;

    // On rawFileQueue_ only.
    RawPcmDumpWriter rawDump_;

    // Everything below is touched on queue_ only.
    CompanionStreamOwnership<CompanionClientSession> stream_;
    // Sessions from acceptance until their connection's end, so none outlives its bookkeeping.
    std::map<const CompanionClientSession*, SessionPtr> sessions_;
    // Sessions in order of arrival, for closing the oldest waiting one.
    std::deque<WeakSession> waitingOrder_;
    // Sessions that wait for authentication or hello (their deadline is set).
    std::size_t waitingSessions_ = 0;
    std::atomic<bool> recordingActive_{false};
    // The capture's last state in the current session; none between sessions.
    std::optional<CompanionNativeCaptureState> captureState_;
    RecordingPermissionWatch permissionWatch_;
};

}  // namespace kestova
