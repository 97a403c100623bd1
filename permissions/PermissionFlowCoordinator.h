#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/AppRelaunching.h"
#include "app/ApplicationActivationObserving.h"
#include "app/RuntimeControlling.h"
#include "core/OneShotTimer.h"
#include "core/TaskQueue.h"
#include "menubar/StatusBarPresenting.h"
#include "permissions/MicrophonePermissionServing.h"
#include "permissions/PermissionFlowAlertPresenting.h"
#include "permissions/PermissionSnapshotBuilding.h"
#include "permissions/PermissionsPopupControlling.h"
#include "permissions/SecureConnectionPermissionServing.h"
#include "permissions/SystemAudioPermissionServing.h"
#include "permissions/SystemSettingsOpening.h"
#include "webshell/WebAppLaunching.h"

namespace kestova {

struct PermissionFlowTiming {
    // Before the relaunch after a positive fallback probe.
    std::chrono::nanoseconds systemAudioFallbackRelaunchDelay = std::chrono::milliseconds(3000);
    // Before probing after the fallback prompt.
    std::chrono::nanoseconds systemAudioFallbackResolutionDelay = std::chrono::milliseconds(500);
};

// The permission onboarding's state machine: keeps the current snapshot,
// shows the permissions window by itself at startup when something is
// missing, reacts to its buttons, starts the runtime once everything is
// granted and the user has completed onboarding, stops it when a permission
// disappears, relaunches after system-audio access may have changed, opens
// the web app once per run and mirrors the state into the tray. Nothing is
// persisted: every launch starts from fresh flags and live checks.
//
// Thread contract: created, started, stopped and destroyed on the main
// queue, and every member runs there (checked in debug builds; on the GUI
// thread, click handlers count as the main queue). Runtime callbacks may
// arrive on any thread; they are only posted to the main queue. Every
// callback and delayed task holds the coordinator weakly and does nothing
// once it is gone.
class PermissionFlowCoordinator final : public std::enable_shared_from_this<PermissionFlowCoordinator> {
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
    };

    static std::shared_ptr<PermissionFlowCoordinator> create(Collaborators collaborators, PermissionFlowTiming timing = {});

    // Installs the callbacks and observers and runs the first refresh. Only
    // the first call has an effect.
    void start();
    // Removes the observers, cancels pending relaunches and stops the runtime.
    // The coordinator is not started again afterwards.
    void stop();

    const PermissionSnapshot& permissionSnapshot() const { return permissionSnapshot_; }
    const PermissionFlowState& flowState() const { return flowState_; }
    bool hasCompletedPermissionsOnboarding() const { return hasCompletedPermissionsOnboarding_; }
    bool isRecordingActive() const { return isRecordingActive_; }

    // True when the message names the secure local connection.
    static bool isSecureLocalFailureMessage(const std::string& message);

private:
    PermissionFlowCoordinator(Collaborators collaborators, PermissionFlowTiming timing);

    // Whether a refresh that finds a permission missing shows the window by
    // itself (at launch), or leaves the window as it is.
    enum class MissingPermissionsWindow { showByItself, leaveAsIs };

    std::weak_ptr<PermissionFlowCoordinator> weakSelf() { return weak_from_this(); }
    // Deferred work runs only between start() and stop().
    bool runsDeferredWork() const;
    void postToMainQueue(std::function<void(PermissionFlowCoordinator&)> task);
    void refreshPermissions(MissingPermissionsWindow window,
                            std::function<void(PermissionFlowCoordinator&)> completion);
    void refreshSnapshot(MissingPermissionsWindow window = MissingPermissionsWindow::leaveAsIs);
    void applySnapshot(PermissionSnapshot newSnapshot, MissingPermissionsWindow window);
    void debounceSystemAudioRow(PermissionSnapshot& newSnapshot);
    void startRuntimeIfReady();
    void launchWebAppAfterStartupPopupIfNeeded();
    void launchWebAppAtStartupOnce();
    void completeStartup();

    void handlePermissionButtonTapped(PermissionKind kind);
    void handleContinueRequested();
    void handleCloseRequested();
    void handleSettingsPermissionsTapped();
    void handleRecordingStateChanged(bool isRecording);
    void handlePermissionsRevoked(const CompanionPermissionsRevoked& revoked);
    void handleStartupFailure(const std::string& message);
    void handleSecureLocalFailure(const std::string& message);
    void handleApplicationDidBecomeActive();
    void handleApplicationDidResignActive();
    void returnFromSystemAudioSettings();
    void handleSystemAudioRequestResult(std::optional<SystemAudioAuthorizationState> answer);
    void resolveSystemAudioFallback();
    void runSystemAudioFallbackProbe();
    void scheduleSystemAudioFallbackRelaunch();
    void relaunch();
    void updateStatusBar();

    const Collaborators collaborators_;
    const PermissionFlowTiming timing_;

    PermissionFlowState flowState_;
    PermissionSnapshot permissionSnapshot_;
    bool isRecordingActive_ = false;
    std::optional<ApplicationActivationObserving::ObserverId> activationObserver_;
    bool hasStarted_ = false;
    bool hasStopped_ = false;
    bool hasRequestedRuntimeStart_ = false;
    bool suppressAutomaticPermissionPopup_ = false;
    int consecutiveSystemAudioMissingSnapshots_ = 0;
    bool pendingRelaunchAfterReturningFromSystemAudioSettings_ = false;
    bool pendingSystemAudioFallbackProbe_ = false;
    // Running while a relaunch after a positive fallback probe is due.
    OneShotTimer systemAudioFallbackRelaunch_;
    bool hasObservedSystemAudioFallbackAppDeactivation_ = false;
    bool hasCompletedPermissionsOnboarding_ = false;
    bool autoDisplayedMissingPermissionsPopup_ = false;
    bool shouldLaunchWebAppWhenStartupPermissionsPopupDismissed_ = false;
    bool hasLaunchedWebAppAtStartup_ = false;
};

}  // namespace kestova
