#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "permissions/AppRelaunching.h"
#include "permissions/HeldPortRetry.h"
#include "platform/ApplicationActivationObserving.h"
#include "permissions/RuntimeControlling.h"
#include "core/TaskQueue.h"
#include "menubar/StatusBarPresenting.h"
#include "permissions/MicrophonePermissionServing.h"
#include "permissions/MicrophoneWarningState.h"
#include "permissions/PermissionFlowAlertPresenting.h"
#include "permissions/PermissionFlowStates.h"
#include "permissions/PermissionRefreshSequence.h"
#include "permissions/PermissionSnapshotBuilding.h"
#include "permissions/PermissionsPopupControlling.h"
#include "permissions/SecureConnectionPermissionServing.h"
#include "permissions/SystemAudioPermissionFlow.h"
#include "permissions/SystemAudioPermissionServing.h"
#include "permissions/SystemSettingsOpening.h"
#include "webshell/WebAppLaunching.h"

namespace kestova {

// The flow's delays; the defaults are the product's.
struct PermissionFlowTiming {
    // Before the relaunch after a positive fallback probe.
    std::chrono::nanoseconds systemAudioFallbackRelaunchDelay = std::chrono::milliseconds(3000);
    // Before probing after the fallback prompt.
    std::chrono::nanoseconds systemAudioFallbackResolutionDelay = std::chrono::milliseconds(500);
    // A start that found its port held by another process is tried again
    // after this, then after twice as long each time, up to the longest.
    std::chrono::nanoseconds firstHeldPortRetryDelay = std::chrono::seconds(1);
    std::chrono::nanoseconds longestHeldPortRetryDelay = std::chrono::seconds(60);
    // Meanwhile the port is looked at this often, so that the start follows
    // soon after the holder lets go.
    std::chrono::nanoseconds heldPortCheckInterval = std::chrono::seconds(1);
};

// The permission onboarding's state machine: keeps the current snapshot,
// shows the permissions window by itself at startup when something is
// missing, reacts to its buttons, starts the runtime once everything is
// granted and the user has completed onboarding, stops it when a permission
// disappears, relaunches after system-audio access may have changed, opens
// the web app once per run and mirrors the state into the tray. A start that
// finds its port held by another process is shown once as an alert, then
// tried again by its HeldPortRetry while the secure-connection row says so;
// the microphone warning it shows is its MicrophoneWarningState's answer.
// Where the onboarding stands is one PermissionOnboardingState
// (PermissionFlowStates.h), changed only by transitionTo(); the system-audio
// row's own steps are its SystemAudioPermissionFlow's. Nothing is persisted:
// every launch starts from fresh states and live checks.
//
// The services' questions (statuses, readiness, the fallback probe) may block
// on the audio server and on tools, so nothing asks them on the main queue:
// the PermissionRefreshSequence asks them on the check queue and hands the
// answers back in order, and answers arriving after stop() are dropped. While
// a row's button's work runs (a request or the secure setup), the window
// shows that row as "Resolving Permissions..." until the refresh after it is
// applied.
//
// Thread contract: created, started, stopped and destroyed on the main
// queue, and every member runs there (checked in debug builds; on the GUI
// thread, click handlers count as the main queue). The runtime's reports
// arrive on the main queue too (RuntimeControlling's contract) and are
// handled at once; after stop() they are ignored. Every callback, check and
// delayed task holds the coordinator weakly and does nothing once it is gone.
class PermissionFlowCoordinator final : public std::enable_shared_from_this<PermissionFlowCoordinator>,
                                        public SystemAudioPermissionFlow::Host {
public:
    struct Collaborators {
        std::shared_ptr<RuntimeControlling> runtime;
        std::shared_ptr<MicrophonePermissionServing> microphoneService;
        std::shared_ptr<SystemAudioPermissionServing> systemAudioService;
        std::shared_ptr<SecureConnectionPermissionServing> secureConnectionService;
        std::shared_ptr<SystemSettingsOpening> settingsOpener;
        std::shared_ptr<PermissionsPopupControlling> popupController;
        std::shared_ptr<StatusBarPresenting> statusBarPresenter;
        std::shared_ptr<PermissionSnapshotBuilding> snapshotBuilder;
        // Held weakly: the delegate that shows start failures.
        std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter;
        // Null when there is no application object (no focus events).
        std::shared_ptr<ApplicationActivationObserving> application;
        std::shared_ptr<AppRelaunching> appRelauncher;
        std::shared_ptr<WebAppLaunching> webAppLauncher;
        // The bundle a relaunch starts from.
        std::filesystem::path bundleDirectory;
        // The main queue: where the coordinator runs.
        std::shared_ptr<TaskQueue> mainQueue;
        // A serial queue off the main queue where the services' questions
        // are asked.
        std::shared_ptr<TaskQueue> checkQueue;
        // Whether another process still listens on a local port, asked on the
        // check queue while a start waits for it; absent: the start is tried
        // again on the back-off alone.
        std::function<bool(std::uint16_t port)> isPortHeld;
    };

    static std::shared_ptr<PermissionFlowCoordinator> create(Collaborators collaborators, PermissionFlowTiming timing = {});

    // Set before start(); run on the main queue. The microphone warning the
    // tray and the window show, each time it changes; the recording state
    // as the runtime reports it.
    std::function<void(MicrophoneWarning)> onMicrophoneWarningChanged;
    std::function<void(bool)> onRecordingStateChanged;

    // Installs the callbacks and observers and runs the first refresh. Only
    // the first call has an effect, and none after stop().
    void start();
    // Removes the observers, cancels pending relaunches and stops the runtime.
    // The coordinator is not started again afterwards.
    void stop();

    const PermissionSnapshot& permissionSnapshot() const { return permissionSnapshot_; }
    // What the snapshot is built from besides the services' answers; whether
    // the system-audio fallback is resolving comes from its state.
    PermissionFlowState flowState() const;
    PermissionOnboardingState onboardingState() const { return onboarding_; }
    SystemAudioFlowState systemAudioFlowState() const { return systemAudio_->state(); }
    bool isRecordingActive() const { return isRecordingActive_; }
    // None unless the microphone is granted: a device warning from the last
    // refresh or the capture, else silence while recording.
    MicrophoneWarning microphoneWarning() const;
    // What the secure-connection row says instead of its description: a start
    // waiting for a held port, or an address another process holds.
    const std::optional<std::string>& connectionNotice() const { return connectionNotice_; }

private:
    PermissionFlowCoordinator(Collaborators collaborators, PermissionFlowTiming timing);
    // The parts that hold the coordinator weakly, once it is shared.
    void makeParts();

    // Whether a refresh that finds a permission missing shows the window by
    // itself (at launch), or leaves the window as it is.
    enum class MissingPermissionsWindow { showByItself, leaveAsIs };

    using Continuation = std::function<void(PermissionFlowCoordinator&)>;

    std::weak_ptr<PermissionFlowCoordinator> weakSelf() { return weak_from_this(); }
    // The only place the onboarding state changes; debug builds abort on a
    // move that isLegalTransition() does not allow.
    void transitionTo(PermissionOnboardingState next);
    // Deferred work and the runtime's reports run only between start() and
    // stop().
    bool runsDeferredWork() const override;
    // A report's handler, held weakly and run only between start() and stop().
    template <class... Arguments>
    auto whileRunning(void (PermissionFlowCoordinator::*handler)(Arguments...));
    void postToMainQueue(std::function<void(PermissionFlowCoordinator&)> task);
    void refreshPermissions(MissingPermissionsWindow window, Continuation completion);
    // Asks the services off the main queue; the snapshot is applied when the
    // answers are back, then `then` runs. endsActionOf names the row whose
    // button's work has finished and which shows its own state again.
    void refreshSnapshot(MissingPermissionsWindow window = MissingPermissionsWindow::leaveAsIs,
                         std::optional<PermissionKind> endsActionOf = std::nullopt, Continuation then = nullptr);
    // Absent answers are stale: only the row's button's work has ended.
    void applyAnswers(std::optional<PermissionAnswers> answers, MissingPermissionsWindow window, bool endsAction,
                      const Continuation& then);
    void applySnapshot(PermissionSnapshot newSnapshot, MissingPermissionsWindow window);
    // The row shows "Resolving Permissions..." until the refresh after its
    // button's work is applied.
    void beginAction(PermissionKind kind);
    // The snapshot as the window draws it: rows with work running resolving.
    PermissionSnapshot presentedSnapshot() const;
    void updatePopup();
    void startRuntimeIfReady() override;
    // The start failed or the runtime was stopped: the next refresh with
    // everything granted starts it again.
    void runtimeNoLongerRequested();
    // Continue or Close with everything granted: the window hides, the
    // runtime starts, and the web app opens if this is its moment.
    void completeOnboarding();
    void launchWebApp();
    void completeStartup();

    void handlePermissionButtonTapped(PermissionKind kind);
    void handleContinueRequested();
    void handleCloseRequested();
    void handleSettingsPermissionsTapped();
    void handleRecordingStateChanged(bool isRecording);
    void handleMicrophoneWarningChanged(MicrophoneWarning warning);
    void handleMicrophoneDeviceWarning(MicrophoneWarning warning);
    // Tells the tray, the window and onMicrophoneWarningChanged when
    // microphoneWarning() has changed.
    void updateMicrophoneWarning();
    void handlePermissionsRevoked(const CompanionPermissionsRevoked& revoked);
    void handleStartupFailure(const RuntimeStartFailure& failure);
    void handleRuntimeStarted(const std::optional<std::string>& notice);
    // No start waits for a port any more; the row's notice goes too.
    void stopWaitingForHeldPort();
    void handleSecureLocalFailure(const std::string& message);
    void handleApplicationDidBecomeActive();
    void updateStatusBar();

    // SystemAudioPermissionFlow::Host
    void refreshThen(std::optional<PermissionKind> endsActionOf, std::function<void()> then) override;
    void showPermissionsWindow() override;
    bool allPermissionsGranted() const override;
    void relaunch() override;

    const Collaborators collaborators_;
    const PermissionFlowTiming timing_;

    std::shared_ptr<PermissionRefreshSequence> refreshes_;
    std::shared_ptr<SystemAudioPermissionFlow> systemAudio_;
    bool didAttemptSecureConnectionPrompt_ = false;
    bool hasSeenSecureConnectionGranted_ = false;
    PermissionSnapshot permissionSnapshot_;
    // What the runtime last reported, for the tray.
    bool isRecordingActive_ = false;
    MicrophoneWarningState microphoneWarning_;
    std::optional<ApplicationActivationObserving::ObserverId> activationObserver_;
    PermissionOnboardingState onboarding_ = PermissionOnboardingState::notStarted;
    // A start waiting for a port another process holds.
    std::shared_ptr<HeldPortRetry> heldPortRetry_;
    std::optional<std::string> connectionNotice_;
};

}  // namespace kestova
