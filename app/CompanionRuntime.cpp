/*
 * Builds, starts and tears down the two localhost servers and the audio capture behind them.
 * start() and stop() only queue work; startOnQueue() and stopServers() do it on the serial queue_.
 * Start-up loads configuration and TLS material, wires the objects together, starts the control
 * server and then the WebSocket server, and fills the members once both listen. A failure goes
 * through fail() and leaves server_ null, so a later start() begins anew. Events reach the owner's
 * callbacks through reportOnMainQueue().
 */
#include "app/CompanionRuntime.h"

#include <cctype>
#include <set>

#include "app/CompanionAllowedOrigins.h"
#include "capture/AudioCapturePipeline.h"
#include "capture/DefaultAudioDeviceMonitor.h"
#include "capture/InputVolumeSessionGuard.h"
#include "capture/MixedAudioCapturePipeline.h"
#include "capture/PulseInputVolumeController.h"
#include "capture/SystemAudioCapturePipeline.h"
#include "control/CompanionAuthManager.h"
#include "control/LocalControlServer.h"
#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"
#include "localhost/CompanionLaunchConfigurationStore.h"
#include "localhost/CompanionTrustedBackendConfigurationLoader.h"
#include "localhost/LocalhostTlsBootstrap.h"
#include "platform/Bundle.h"
#include "platform/audio/AudioPermissions.h"
#include "platform/audio/PulseAudioPlatform.h"
#include "websocket/LocalWebSocketAudioServer.h"

namespace kestova {

namespace {

const std::string kLogPrefix = "MacCompanionMenuBarApp: ";

// A held port is named, with its holder and what to do about it.
RuntimeStartFailure listenFailure(const LocalListenFailure& failure) {
    if (!failure.held) return {RuntimeStartFailure::Kind::other, failure.message};
    const auto& held = *failure.held;
    const auto port = std::to_string(held.port);
    const std::string holder = held.holder.value_or("another process");
    return {RuntimeStartFailure::Kind::portHeld,
            "Kestova could not listen on port " + port + " of " + held.address + ": it is held by " + holder +
                ". Quit the program that uses port " + port + ", or ask its user to.",
            held.port, holder};
}

}  // namespace

std::shared_ptr<CompanionRuntime> CompanionRuntime::create(Options options, Scheduler& scheduler) {
    return std::shared_ptr<CompanionRuntime>(new CompanionRuntime(std::move(options), scheduler));
}

CompanionRuntime::CompanionRuntime(Options options, Scheduler& scheduler)
    : options_(std::move(options)),
      scheduler_(scheduler),
      queue_(scheduler.makeSerialQueue("MacCompanionMenuBarApp.Runtime")) {}

CompanionRuntime::~CompanionRuntime() = default;

void CompanionRuntime::start(bool interactiveTrust) {
    // Queued work refers to the runtime weakly, so a pending start does not keep it alive.
    queue_->async(weakCallback(weak_from_this(),
                               [interactiveTrust](CompanionRuntime& self) { self.startOnQueue(interactiveTrust); }));
}

void CompanionRuntime::stop() {
    queue_->async(weakCallback(weak_from_this(), [](CompanionRuntime& self) {
        self.secureLocalFailureHandled_ = false;
        // Queued ahead of the teardown, so the owner hears that recording is over without waiting
        // for stopServers(), which blocks until the session ends. It is sent even when nothing was
        // running.
        self.reportOnMainQueue([](CompanionRuntime& runtime) {
            if (runtime.onRecordingStateChanged) runtime.onRecordingStateChanged(false);
        });
        self.stopServers();
    }));
}

void CompanionRuntime::reportOnMainQueue(std::function<void(CompanionRuntime&)> report) {
    // Without a main queue, reports are dropped. The callback members are tested inside the
    // report, on the main queue, so one that is unset there is skipped.
    if (!options_.mainQueue) return;
    options_.mainQueue->async(weakCallback(weak_from_this(), std::move(report)));
}

void CompanionRuntime::waitUntilIdle() {
    // A stop restores the input volume before the process ends; nothing is
    // drawn any more by then.
    AllowBlockingOnMainQueue lastWait;
    // The queue is serial, so this empty task runs after everything queued earlier. Call stop()
    // first if its teardown is to be waited for.
    queue_->sync([] {});
}

// Logs the raw error and reports the failure, which may carry a friendlier text. It tears nothing
// down: callers return right afterwards, and whatever must be stopped has to be stopped before the
// call.
void CompanionRuntime::fail(const std::string& logPrefix, const std::string& printed, RuntimeStartFailure failure) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    logLine(kLogPrefix + logPrefix + printed);
    reportOnMainQueue([failure = std::move(failure)](CompanionRuntime& runtime) {
        if (runtime.onStartupFailure) runtime.onStartupFailure(failure);
    });
}

void CompanionRuntime::startOnQueue(bool interactiveTrust) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // A start while the servers are up does nothing, and its interactiveTrust value is ignored.
    if (server_) return;
    secureLocalFailureHandled_ = false;

    // Capture objects first; nothing starts capturing until a client's hello.
    auto audioPlatform = std::make_shared<PulseAudioPlatform>();
    auto systemAudio = SystemAudioCapturePipeline::make(scheduler_, audioPlatform);
    auto deviceMonitor = DefaultAudioDeviceMonitor::make(scheduler_, audioPlatform);
    // A lambda naming scheduler_ would capture this. The local reference keeps the microphone
    // factory independent of the runtime, though the scheduler must outlive every use of the
    // factory.
    Scheduler& scheduler = scheduler_;
    auto microphoneFactory = [&scheduler, audioPlatform]() -> std::shared_ptr<AudioSampleSource> {
        return AudioCapturePipeline::make(scheduler, audioPlatform);
    };
    // The pipeline gets one microphone source now and the factory for making further ones.
    auto pipeline =
        MixedAudioCapturePipeline::make(scheduler_, microphoneFactory(), microphoneFactory, systemAudio, deviceMonitor);
    // The runtime will own the pipeline, so the callback holds it weakly to avoid a cycle.
    pipeline->onMicrophoneWarningChanged = [weak = weak_from_this()](MicrophoneWarning warning) {
        if (auto self = weak.lock()) self->reportMicrophoneWarning(warning);
    };

    const Bundle bundle(options_.bundleDirectory);
    auto launch = CompanionLaunchConfigurationStore(bundle).load();
    if (!launch) {
        const auto description = launch.error().description();
        return fail("failed to load CompanionLaunchConfiguration.json: ", description, {RuntimeStartFailure::Kind::other, description});
    }
    pipeline->setEchoCancellation(launch->echoCancellation);
    auto backend = CompanionTrustedBackendConfigurationLoader(bundle).load();
    if (!backend) {
        const auto description = backend.error().description();
        return fail("failed to load trusted backend configuration: ", description, {RuntimeStartFailure::Kind::other, description});
    }
    logLine(kLogPrefix + "trusted pair validation host resolved to " +
            backend->pairValidationUrl.host().value_or("unknown"));
    auto origins = allowedWebOrigins(backend->environment);
    // The origins are logged here because the set is moved into the control server's configuration
    // further down.
    logLine(kLogPrefix + "allowed web origins for environment " + backend->environment + ": " +
            describeOrigins(origins));

    // The result has two levels. An error ends the start, while success without a value means
    // running without TLS.
    auto tls = bootstrapLocalhostTls(launch->allowInsecureLocalWs, interactiveTrust, options_.tools);
    if (!tls) {
        const auto description = tls.error().description();
        return fail("TLS bootstrap failed: ", description, {RuntimeStartFailure::Kind::secureLocalConnection, description});
    }

    auto authManager = CompanionAuthManager::create(*backend, scheduler_);

    // These three stay empty when there is no TLS material. Both servers then get a null context
    // and no verification, and the log shows ws and http instead of wss and https.
    std::shared_ptr<boost::asio::ssl::context> controlTls;
    std::shared_ptr<boost::asio::ssl::context> webSocketTls;
    std::function<std::optional<std::string>()> verification;
    if (*tls) {
        auto control = makeControlListenerParameters((*tls)->identity);
        if (!control) {
            const auto description = control.error().description();
            return fail("failed to prepare localhost listeners: ", description, {RuntimeStartFailure::Kind::secureLocalConnection, description});
        }
        controlTls = control->tlsContext;
        webSocketTls = (*tls)->webSocketParameters.tlsContext;
        verification = [identity = (*tls)->identity] { return silentSecureLocalVerification(identity); };
    }

    LocalWebSocketAudioServer::Configuration webSocketConfiguration;
    webSocketConfiguration.port = options_.webSocketPort;
    webSocketConfiguration.audioPipeline = pipeline;
    // A ticket is accepted only while the auth manager is alive and confirms it. The weak pointer
    // keeps the WebSocket server from prolonging the manager's life.
    webSocketConfiguration.consumeWebSocketTicket = [weak = std::weak_ptr(authManager)](const std::string& ticket) {
        auto manager = weak.lock();
        return manager && manager->consumeWebSocketTicket(ticket);
    };
    webSocketConfiguration.audioDumpEnabled = launch->enableAudioDump;
    webSocketConfiguration.tlsContext = webSocketTls;
    webSocketConfiguration.silentSecureLocalVerification = verification;
    webSocketConfiguration.inputVolumeGuard = std::make_shared<InputVolumeSessionGuard>(
        launch->sessionInputVolumeMinimumPercent, std::make_shared<PulseInputVolumeController>(audioPlatform));
    webSocketConfiguration.probeSystemAudioTap = [audioPlatform](const std::string&) {
        return probeSystemAudioTap(*audioPlatform);
    };
    // Only a refusal by the audio server counts as a lost permission; a
    // missing device is the capture recovery's business.
    webSocketConfiguration.microphonePermissionGranted = [audioPlatform] {
        return microphonePermission(*audioPlatform) != MicrophonePermission::denied;
    };
    auto server = LocalWebSocketAudioServer::create(std::move(webSocketConfiguration), scheduler_);
    // Bound weakly because the server's configuration already holds the pipeline, and a strong
    // reference back would form a cycle.
    pipeline->onCaptureStateChanged =
        weakBind(std::weak_ptr(server), &LocalWebSocketAudioServer::handleCaptureStateChanged);

    LocalControlServer::Configuration controlConfiguration;
    controlConfiguration.port = options_.controlPort;
    controlConfiguration.authManager = authManager;
    controlConfiguration.allowedOrigins = std::move(origins);
    controlConfiguration.tlsContext = controlTls;
    controlConfiguration.silentSecureLocalVerification = verification;
    auto controlServer = LocalControlServer::create(std::move(controlConfiguration), scheduler_);

    // Both servers share one handler, so a failure seen by either takes down both.
    auto secureLocalFailure = weakBind(weak_from_this(), &CompanionRuntime::handleSecureLocalFailure);
    server->onSecureLocalFailure = secureLocalFailure;
    controlServer->onSecureLocalFailure = secureLocalFailure;

    // Forwarders, installed before the listeners accept anyone.
    server->onRecordingStateChanged = weakCallback(weak_from_this(), [](CompanionRuntime& self, bool active) {
        self.queue_->async(weakBind(self.weak_from_this(), &CompanionRuntime::reportRecordingState, active));
    });
    server->onPermissionsRevoked =
        weakCallback(weak_from_this(), [](CompanionRuntime& self, const CompanionPermissionsRevoked& revoked) {
            self.reportOnMainQueue([revoked](CompanionRuntime& runtime) {
                if (runtime.onPermissionsRevoked) runtime.onPermissionsRevoked(revoked);
            });
        });

    // Nothing has been stored in the members yet, so a failure here only drops the local objects.
    if (auto started = controlServer->start(); !started) {
        return fail("failed to start server: ", started.error().message, listenFailure(started.error()));
    }
    if (auto started = server->start(); !started) {
        // The control server is already listening at this point and must give up its port, or the
        // next start could find it held.
        controlServer->stop();
        return fail("failed to start server: ", started.error().message, listenFailure(started.error()));
    }
    // The ports as bound: the fixed ones, or what the system chose for 0.
    const auto webSocketPort = std::to_string(server->boundPort());
    const auto controlPort = std::to_string(controlServer->boundPort());
    const bool secure = tls->has_value();
    logLine(kLogPrefix + "WebSocket server started on " + (secure ? "wss" : "ws") + "://localhost:" + webSocketPort +
            "/audio");
    logLine(kLogPrefix + "Local control server started on " +
            (secure ? "https://localhost:" : "http://127.0.0.1:") + controlPort);

    authManager->setRecordingActiveProvider([weak = std::weak_ptr(server)] {
        auto strong = weak.lock();
        return strong && strong->recordingActive();
    });

    // What keeps the browser from a listener is the secure connection row's
    // to tell; the log has said it already.
    std::optional<std::string> notice;
    // A secondary address that is held does not fail the start. The descriptions are joined with
    // the control server's first: "port a is held" and "port b is held" become "Port a is held;
    // port b is held: the browser may not reach Kestova."
    for (const auto* held : {&controlServer->heldSecondaryAddress(), &server->heldSecondaryAddress()}) {
        if (!*held) continue;
        notice = (notice ? *notice + "; " : std::string()) + (*held)->describe();
    }
    // The cast to unsigned char matters because toupper is undefined for negative char values,
    // which non-ASCII bytes can produce.
    if (notice) {
        (*notice)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*notice)[0])));
        *notice += ": the browser may not reach Kestova.";
    }
    reportOnMainQueue([notice](CompanionRuntime& runtime) {
        if (runtime.onStarted) runtime.onStarted(notice);
    });

    audioPipeline_ = pipeline;
    server_ = server;
    controlServer_ = controlServer;
    boundWebSocketPort_ = server->boundPort();
    boundControlPort_ = controlServer->boundPort();
    running_ = true;
}

// Also works when nothing was started, as each object is checked first. The pipeline stops last
// because the WebSocket server's session uses it. Clearing server_ is what allows startOnQueue()
// to run again.
void CompanionRuntime::stopServers() {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    // Waits for the session's end: this may be the last reference, and a
    // recording's raised input volume goes back before the process may exit.
    if (server_) server_->stopAndWait();
    if (controlServer_) controlServer_->stop();
    if (audioPipeline_) audioPipeline_->stop();
    server_.reset();
    controlServer_.reset();
    audioPipeline_.reset();
    boundWebSocketPort_ = 0;
    boundControlPort_ = 0;
    running_ = false;
}

void CompanionRuntime::reportRecordingState(bool active) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    logLine(kLogPrefix + "audio capture state changed. validatedStreaming=" + (active ? "true" : "false"));
    reportOnMainQueue([active](CompanionRuntime& runtime) {
        if (runtime.onRecordingStateChanged) runtime.onRecordingStateChanged(active);
    });
}

// Unlike reportRecordingState() this skips queue_, as it touches none of the server members that
// are set there.
void CompanionRuntime::reportMicrophoneWarning(MicrophoneWarning warning) {
    // From the mix queue: straight on to the main queue.
    reportOnMainQueue([warning](CompanionRuntime& runtime) {
        if (runtime.onMicrophoneWarningChanged) runtime.onMicrophoneWarningChanged(warning);
    });
}

void CompanionRuntime::handleSecureLocalFailure(const std::string& message) {
    // Queued so that the teardown does not run inside the callback of the server it is about to
    // stop and wait for.
    queue_->async(weakCallback(weak_from_this(), [message](CompanionRuntime& self) {
        // When both servers report the same trouble, the second report ends here, so the owner
        // gets one message. The next start or stop clears the flag.
        if (self.secureLocalFailureHandled_) return;
        self.secureLocalFailureHandled_ = true;
        self.reportOnMainQueue([](CompanionRuntime& runtime) {
            if (runtime.onRecordingStateChanged) runtime.onRecordingStateChanged(false);
        });
        self.stopServers();
        // Queued after stopServers() has returned, so the servers from the failed run are already
        // down when the owner hears of it and may ask for a new start.
        self.reportOnMainQueue([message](CompanionRuntime& runtime) {
            if (runtime.onSecureLocalFailure) runtime.onSecureLocalFailure(message);
        });
    }));
}

}  // namespace kestova
