/*
 * Turns the permission services' answers into what the popup and the tray show and into the starts
 * and stops of the runtime. A refresh comes back through applyAnswers(), which has a snapshot
 * built and hands it to applySnapshot(); that one moves the onboarding state and starts or stops
 * the runtime. Taps, focus changes and runtime reports mostly end in another refresh rather than
 * editing the snapshot. The fields belong to the main queue, and callbacks hold the coordinator
 * weakly. create() has to finish before start(), which binds the callbacks that stop() later
 * silences.
 */
#include "permissions/PermissionFlowCoordinator.h"

#include <utility>

#include "core/Log.h"
#include "core/PostTaskAndReply.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {
namespace {

bool someRowMissing(const PermissionSnapshot& snapshot) {
    return !snapshot.allGranted();
}

// A kind without a row counts as not granted, so no microphone warning shows before the first
// snapshot is in.
bool rowGranted(const PermissionSnapshot& snapshot, PermissionKind kind) {
    auto row = snapshot.row(kind);
    return row && row->isGranted;
}

}  // namespace

std::shared_ptr<PermissionFlowCoordinator> PermissionFlowCoordinator::create(Collaborators collaborators,
                                                                             PermissionFlowTiming timing) {
    auto coordinator =
        std::shared_ptr<PermissionFlowCoordinator>(new PermissionFlowCoordinator(std::move(collaborators), timing));
    // A separate step because weak_from_this() gives an empty pointer inside the constructor: the
    // parts could not reach the coordinator until a shared_ptr owns it.
    coordinator->makeParts();
    return coordinator;
}

PermissionFlowCoordinator::PermissionFlowCoordinator(Collaborators collaborators, PermissionFlowTiming timing)
    : collaborators_(std::move(collaborators)), timing_(timing) {}

void PermissionFlowCoordinator::makeParts() {
    const auto& c = collaborators_;
    refreshes_ = PermissionRefreshSequence::create({c.microphoneService, c.systemAudioService, c.secureConnectionService},
                                                   c.mainQueue, c.checkQueue);
    systemAudio_ = SystemAudioPermissionFlow::create({weak_from_this(), c.systemAudioService, c.settingsOpener,
                                                      c.application, c.mainQueue, c.checkQueue,
                                                      timing_.systemAudioFallbackResolutionDelay,
                                                      timing_.systemAudioFallbackRelaunchDelay});
    // Stopped with the coordinator, so it never retries after stop().
    heldPortRetry_ = HeldPortRetry::create({c.mainQueue, c.checkQueue, c.isPortHeld, timing_.firstHeldPortRetryDelay,
                                            timing_.longestHeldPortRetryDelay, timing_.heldPortCheckInterval,
                                            weakBind(weakSelf(), &PermissionFlowCoordinator::startRuntimeIfReady)});
}

template <class... Arguments>
auto PermissionFlowCoordinator::whileRunning(void (PermissionFlowCoordinator::*handler)(Arguments...)) {
    // The state is tested when the report arrives, not when the handler is bound, so handlers set
    // once in start() fall quiet as soon as stop() has changed the state.
    return weakCallback(weakSelf(), [handler](PermissionFlowCoordinator& self, Arguments... arguments) {
        if (self.runsDeferredWork()) (self.*handler)(arguments...);
    });
}

void PermissionFlowCoordinator::start() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // A second start() does nothing, and neither does one after stop(), since stopped is not
    // notStarted either.
    if (onboarding_ != PermissionOnboardingState::notStarted) return;
    // Leaves notStarted before the callbacks are bound: whileRunning() drops reports in that
    // state, and applySnapshot() brings the window up by itself only while launching.
    transitionTo(PermissionOnboardingState::launching);

    auto& popup = *collaborators_.popupController;
    popup.onContinueRequested = weakBind(weakSelf(), &PermissionFlowCoordinator::handleContinueRequested);
    popup.onCloseRequested = weakBind(weakSelf(), &PermissionFlowCoordinator::handleCloseRequested);
    popup.onPermissionButtonTapped = weakBind(weakSelf(), &PermissionFlowCoordinator::handlePermissionButtonTapped);
    collaborators_.statusBarPresenter->onSettingsPermissionsTapped =
        weakBind(weakSelf(), &PermissionFlowCoordinator::handleSettingsPermissionsTapped);

    // The runtime reports on the main queue; a report still on its way at
    // stop() is ignored.
    auto& runtime = *collaborators_.runtime;
    runtime.onRecordingStateChanged = whileRunning(&PermissionFlowCoordinator::handleRecordingStateChanged);
    runtime.onPermissionsRevoked = whileRunning(&PermissionFlowCoordinator::handlePermissionsRevoked);
    runtime.onStartupFailure = whileRunning(&PermissionFlowCoordinator::handleStartupFailure);
    runtime.onMicrophoneWarningChanged = whileRunning(&PermissionFlowCoordinator::handleMicrophoneWarningChanged);
    runtime.onSecureLocalFailure = whileRunning(&PermissionFlowCoordinator::handleSecureLocalFailure);
    runtime.onStarted = whileRunning(&PermissionFlowCoordinator::handleRuntimeStarted);

    // A microphone muted, unmuted or unplugged while nothing records shows
    // at once, not only at the next refresh.
    collaborators_.microphoneService->watchDeviceWarning(
        whileRunning(&PermissionFlowCoordinator::handleMicrophoneDeviceWarning));

    collaborators_.statusBarPresenter->install();

    if (collaborators_.application) {
        // Gaining focus goes through the coordinator, which may refresh all rows; losing it
        // concerns the system-audio flow alone and goes straight there. The returned value is kept
        // so that stop() can remove the observer.
        activationObserver_ = collaborators_.application->addObserver(
            weakBind(weakSelf(), &PermissionFlowCoordinator::handleApplicationDidBecomeActive),
            weakBind(std::weak_ptr(systemAudio_), &SystemAudioPermissionFlow::handleApplicationDidResignActive));
    }

    // With everything granted, applySnapshot() leaves the state at launching, and
    // completeStartup() then moves it to completed and starts the runtime. With a row missing and
    // the window already up, the state is startupWindowShown and completeStartup() leaves it to
    // the user.
    refreshPermissions(MissingPermissionsWindow::showByItself,
                       [](PermissionFlowCoordinator& self) { self.completeStartup(); });
}

void PermissionFlowCoordinator::stop() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (activationObserver_ && collaborators_.application) {
        collaborators_.application->removeObserver(*activationObserver_);
    }
    activationObserver_.reset();
    heldPortRetry_->stop();
    systemAudio_->stop();
    refreshes_->stop();
    // Work already posted (a second refresh, a runtime report) must not start
    // the runtime again once the application is terminating.
    transitionTo(PermissionOnboardingState::stopped);
    // Comes after the transition, so whatever the runtime reports while stopping meets the stopped
    // state and is dropped by whileRunning().
    collaborators_.runtime->stop();
}

void PermissionFlowCoordinator::transitionTo(PermissionOnboardingState next) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Gets both states while onboarding_ still holds the old one. The changes of onboarding_ in
    // this file pass through here, so a new path between states has to satisfy this check too.
    checkTransition(onboarding_, next);
    onboarding_ = next;
}

bool PermissionFlowCoordinator::runsDeferredWork() const {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Holds from launching through runtimeStartRequested, whether or not onboarding is complete.
    return onboarding_ != PermissionOnboardingState::notStarted && onboarding_ != PermissionOnboardingState::stopped;
}

void PermissionFlowCoordinator::postToMainQueue(std::function<void(PermissionFlowCoordinator&)> task) {
    // The queued task does not keep the coordinator alive. Its callers test runsDeferredWork()
    // inside the task, because stop() may run between posting and running.
    collaborators_.mainQueue->async(weakCallback(weakSelf(), std::move(task)));
}

PermissionFlowState PermissionFlowCoordinator::flowState() const {
    // Put together afresh for each snapshot: these are things the flow remembers from earlier
    // prompts and grants, handed to the builder beside the services' current answers.
    PermissionFlowState state;
    state.systemAudioPromptResultOverride = systemAudio_->promptResult();
    state.isResolvingSystemAudioFallback = isResolvingSystemAudioFallback(systemAudio_->state());
    state.didAttemptSecureConnectionPrompt = didAttemptSecureConnectionPrompt_;
    state.hasSeenSecureConnectionGranted = hasSeenSecureConnectionGranted_;
    return state;
}

// Refresh

void PermissionFlowCoordinator::refreshPermissions(MissingPermissionsWindow window, Continuation completion) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // The window mode goes with this first refresh and the completion with the posted one, so the
    // completion runs on the later answers and the second refresh does not bring the window up.
    refreshSnapshot(window);
    postToMainQueue([completion = std::move(completion)](PermissionFlowCoordinator& self) {
        if (!self.runsDeferredWork()) return;
        self.refreshSnapshot(MissingPermissionsWindow::leaveAsIs, std::nullopt, completion);
    });
}

void PermissionFlowCoordinator::refreshSnapshot(MissingPermissionsWindow window,
                                                std::optional<PermissionKind> endsActionOf, Continuation then) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // endsActionOf is used twice: the sequence learns which row's work is over, and applyAnswers()
    // learns that the popup needs repainting even if the answers turn out stale.
    refreshes_->refresh(endsActionOf, weakCallback(weakSelf(), [window, endsActionOf, then = std::move(then)](
                                                                   PermissionFlowCoordinator& self,
                                                                   std::optional<PermissionAnswers> answers) {
        self.applyAnswers(std::move(answers), window, endsActionOf.has_value(), then);
    }));
}

void PermissionFlowCoordinator::refreshThen(std::optional<PermissionKind> endsActionOf, std::function<void()> then) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    Continuation continuation;
    // An empty function must stay an empty Continuation. Wrapped regardless, it would pass the
    // test in applyAnswers() and then throw std::bad_function_call when called.
    if (then) continuation = [then = std::move(then)](PermissionFlowCoordinator&) { then(); };
    refreshSnapshot(MissingPermissionsWindow::leaveAsIs, endsActionOf, std::move(continuation));
}

void PermissionFlowCoordinator::applyAnswers(std::optional<PermissionAnswers> answers, MissingPermissionsWindow window,
                                             bool endsAction, const Continuation& then) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (!answers) {
        // Stale, but the row's work has ended all the same.
        if (endsAction) updatePopup();
        // The continuation is skipped as well, since it would act on a snapshot these answers did
        // not update.
        return;
    }
    // Goes before applySnapshot(), whose popup update already reads microphoneWarning(); later,
    // the popup would first be painted with the previous look.
    microphoneWarning_.refreshed(answers->microphoneDeviceWarning);
    // A definite answer from the service replaces the remembered prompt result. It has to be
    // cleared before flowState() is read for the snapshot below, or the old result would still be
    // passed on as the override.
    if (answers->systemAudioState != SystemAudioAuthorizationState::unknown) systemAudio_->clearPromptResult();
    applySnapshot(collaborators_.snapshotBuilder->buildSnapshot(answers->microphoneStatus, answers->systemAudioState,
                                                                flowState(), answers->secureConnectionReady,
                                                                answers->insecureLocalMode),
                  window);
    // Follows applySnapshot() because the warning depends on the microphone row just stored. If
    // that row is no longer granted, the warning falls to none here and the tray is told.
    updateMicrophoneWarning();
    if (then) then(*this);
}

void PermissionFlowCoordinator::beginAction(PermissionKind kind) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    refreshes_->beginAction(kind);
    // Repaints at once, so the button is disabled while the request runs. The row is released by a
    // later refresh that names the same kind in endsActionOf.
    updatePopup();
}

PermissionSnapshot PermissionFlowCoordinator::presentedSnapshot() const {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Works on a copy. A running action marks its row as not granted for display; written into
    // permissionSnapshot_, that would look like a lost permission, and the next snapshot would be
    // compared with a false state.
    PermissionSnapshot presented = permissionSnapshot_;
    const auto warning = microphoneWarning();
    for (auto& row : presented.rows) {
        // The row stays granted and only its button changes, so a muted microphone neither blocks
        // onboarding nor stops the runtime.
        if (row.kind == PermissionKind::microphone && warning != MicrophoneWarning::none) {
            row.warning = warning;
            row.buttonTitle = "Open Settings";
            row.actionKind = PermissionActionKind::openSettings;
        }
        if (row.kind == PermissionKind::secureConnection && connectionNotice_) row.description = *connectionNotice_;
        // Checked last so that it wins: a row with both a warning and a running action ends up
        // with the resolving title and a disabled button.
        if (!refreshes_->isActionRunning(row.kind)) continue;
        row.buttonTitle = resolvingPermissionsTitle;
        row.actionKind = PermissionActionKind::disabled;
        row.isGranted = false;
    }
    return presented;
}

void PermissionFlowCoordinator::updatePopup() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    collaborators_.popupController->update(presentedSnapshot());
}

void PermissionFlowCoordinator::applySnapshot(PermissionSnapshot newSnapshot, MissingPermissionsWindow window) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Needs the old and the new snapshot side by side, so it runs before the move below overwrites
    // the old one.
    systemAudio_->debounceRow(permissionSnapshot_, newSnapshot);

    // Read before the transition below, which may move the state to incomplete and so hide that a
    // start had been requested.
    const bool runtimeWasRequested = onboarding_ == PermissionOnboardingState::runtimeStartRequested;
    // Stays true for the first snapshot, which has no predecessor; if a row is missing there, the
    // stop branch below runs once as well.
    bool previousAllGranted = true;
    if (!permissionSnapshot_.rows.empty()) {
        previousAllGranted = permissionSnapshot_.allGranted();
        // For example, with the runtime requested and the microphone then lost, the state becomes
        // incomplete and the runtime is stopped below. When the microphone comes back,
        // startRuntimeIfReady() still refuses until completeOnboarding() has moved the state to
        // completed.
        if (previousAllGranted && someRowMissing(newSnapshot) &&
            (onboarding_ == PermissionOnboardingState::completed || runtimeWasRequested)) {
            // A permission was lost: onboarding has to be completed again, from
            // the window the user opens, not one that pops up by itself.
            transitionTo(PermissionOnboardingState::incomplete);
        }
    }

    permissionSnapshot_ = std::move(newSnapshot);
    if (rowGranted(permissionSnapshot_, PermissionKind::secureConnection)) {
        // Set once and not reset in this file, so later snapshots can be built knowing that the
        // connection had worked before.
        hasSeenSecureConnectionGranted_ = true;
    }
    updatePopup();
    updateStatusBar();

    const bool missing = someRowMissing(permissionSnapshot_);
    // Only the launch's first answers bring the window up by themselves.
    if (window == MissingPermissionsWindow::showByItself && onboarding_ == PermissionOnboardingState::launching &&
        missing) {
        collaborators_.popupController->show();
        transitionTo(PermissionOnboardingState::startupWindowShown);
    }
    if (missing) {
        // Acts on the change, not on each refresh: if a row was already missing and no start was
        // requested, another snapshot with a missing row leaves the runtime alone.
        if (previousAllGranted || runtimeWasRequested) {
            stopWaitingForHeldPort();
            runtimeNoLongerRequested();
            isRecordingActive_ = false;
            collaborators_.runtime->stop();
        }
        return;
    }
    startRuntimeIfReady();
}

void PermissionFlowCoordinator::updateStatusBar() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Takes the stored snapshot, not the presented one, so a running action does not make the tray
    // report a missing permission.
    collaborators_.statusBarPresenter->update(permissionSnapshot_.allGranted(), isRecordingActive_);
}

void PermissionFlowCoordinator::startRuntimeIfReady() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (permissionSnapshot_.allGranted() && onboarding_ == PermissionOnboardingState::completed) {
        // The state doubles as the guard against a second start: once it is runtimeStartRequested,
        // further all-granted snapshots fall through. It changes before start() is called, so a
        // failure reported from within that call would already find the request to take back.
        transitionTo(PermissionOnboardingState::runtimeStartRequested);
        collaborators_.runtime->start(/*interactiveTrust=*/false);
    }
}

void PermissionFlowCoordinator::runtimeNoLongerRequested() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Going back to completed is what lets startRuntimeIfReady() start again. After a held port
    // the state goes from runtimeStartRequested to completed, and the retry's call then takes it
    // to runtimeStartRequested once more.
    if (onboarding_ == PermissionOnboardingState::runtimeStartRequested) {
        transitionTo(PermissionOnboardingState::completed);
    }
}

void PermissionFlowCoordinator::launchWebApp() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (collaborators_.webAppLauncher) collaborators_.webAppLauncher->launch(/*reloadStart=*/true);
}

void PermissionFlowCoordinator::completeOnboarding() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Read before the transition, which would erase the difference. The web app opens when the
    // launch itself leads to completion; from incomplete, for instance after the startup window
    // was closed with a row missing, onboarding completes without it.
    const bool opensWebApp = onboarding_ == PermissionOnboardingState::launching ||
                             onboarding_ == PermissionOnboardingState::startupWindowShown;
    if (opensWebApp || onboarding_ == PermissionOnboardingState::incomplete) {
        transitionTo(PermissionOnboardingState::completed);
    }
    collaborators_.popupController->hide();
    startRuntimeIfReady();
    if (opensWebApp) launchWebApp();
}

// The launch's checks are done: without a window, everything granted
// completes onboarding, and anything missing waits for the window the user
// opens.
void PermissionFlowCoordinator::completeStartup() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (onboarding_ == PermissionOnboardingState::launching) {
        if (permissionSnapshot_.allGranted()) {
            transitionTo(PermissionOnboardingState::completed);
            launchWebApp();
        } else {
            transitionTo(PermissionOnboardingState::incomplete);
        }
    }
    // applySnapshot() has already tried this for the same answers, but while the state was still
    // launching; now that it may be completed, the start has to be asked for again.
    startRuntimeIfReady();
}

// The permissions window and the tray

void PermissionFlowCoordinator::handlePermissionButtonTapped(PermissionKind kind) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    const auto row = permissionSnapshot_.row(kind);
    // Has to precede the test for granted rows below. The stored row knows nothing of the warning,
    // as presentedSnapshot() changes the button on its copy only, so the same condition is
    // evaluated again here.
    if (row && row->isGranted && kind == PermissionKind::microphone && microphoneWarning() != MicrophoneWarning::none) {
        // Granted, but no voice comes through: the sound settings mend it.
        collaborators_.settingsOpener->openMicrophoneSettings();
        return;
    }
    if (!row || row->isGranted) return;
    const auto action = row->actionKind;
    switch (kind) {
        case PermissionKind::microphone:
            if (action == PermissionActionKind::request) {
                beginAction(kind);
                // The completion does not release the row itself; the refresh it starts does, so
                // the button stays disabled until the new status has been asked for. The window is
                // shown after those answers are applied.
                collaborators_.microphoneService->requestAccess(weakCallback(weakSelf(), [](PermissionFlowCoordinator& self) {
                    self.refreshSnapshot(MissingPermissionsWindow::leaveAsIs, PermissionKind::microphone,
                                         &PermissionFlowCoordinator::showPermissionsWindow);
                }));
            } else if (action == PermissionActionKind::openSettings) {
                collaborators_.settingsOpener->openMicrophoneSettings();
            }
            return;
        case PermissionKind::systemAudio:
            if (action == PermissionActionKind::request) {
                beginAction(kind);
                // Takes no completion, unlike the other two rows: this flow was given a weak
                // reference to the coordinator in makeParts().
                systemAudio_->requestAccess();
            } else if (action == PermissionActionKind::openSettings) {
                systemAudio_->openSettings();
            }
            return;
        case PermissionKind::secureConnection:
            if (action == PermissionActionKind::securePrompt) {
                // Set before the request, so the refresh that follows builds the row with the
                // attempt already recorded in flowState().
                didAttemptSecureConnectionPrompt_ = true;
                beginAction(kind);
                collaborators_.secureConnectionService->requestAccess(
                    weakCallback(weakSelf(), [](PermissionFlowCoordinator& self) {
                        self.refreshSnapshot(MissingPermissionsWindow::leaveAsIs, PermissionKind::secureConnection);
                    }));
            }
            return;
    }
}

void PermissionFlowCoordinator::handleContinueRequested() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // The stored snapshot decides, whatever the popup showed when the button was pressed.
    if (someRowMissing(permissionSnapshot_)) return;
    completeOnboarding();
}

void PermissionFlowCoordinator::handleCloseRequested() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // With a row missing, closing just puts the window away and no start is requested. With all
    // granted, closing counts the same as Continue.
    if (someRowMissing(permissionSnapshot_)) {
        // The web app no longer opens by itself at the end of onboarding.
        if (onboarding_ == PermissionOnboardingState::startupWindowShown) {
            transitionTo(PermissionOnboardingState::incomplete);
        }
        collaborators_.popupController->hide();
        return;
    }
    completeOnboarding();
}

void PermissionFlowCoordinator::handleSettingsPermissionsTapped() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    refreshSnapshot();
    postToMainQueue([](PermissionFlowCoordinator& self) {
        if (!self.runsDeferredWork()) return;
        // The window opens from the continuation, after the answers are applied, so it comes up
        // with the rows of this refresh rather than old ones.
        self.refreshSnapshot(MissingPermissionsWindow::leaveAsIs, std::nullopt,
                             &PermissionFlowCoordinator::showPermissionsWindow);
    });
}

// Runtime reports

void PermissionFlowCoordinator::handleRecordingStateChanged(bool isRecording) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Stored first, because both the tray update and the warning below read it. If silence was
    // showing when a recording ends, the warning becomes none and the tray and popup are told in
    // the same pass.
    isRecordingActive_ = isRecording;
    if (!isRecording) microphoneWarning_.recordingEnded();
    updateStatusBar();
    updateMicrophoneWarning();
    if (onRecordingStateChanged) onRecordingStateChanged(isRecording);
}

void PermissionFlowCoordinator::handleMicrophoneWarningChanged(MicrophoneWarning warning) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    microphoneWarning_.captureReported(warning);
    updateMicrophoneWarning();
}

void PermissionFlowCoordinator::handleMicrophoneDeviceWarning(MicrophoneWarning warning) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    microphoneWarning_.watchReported(warning);
    updateMicrophoneWarning();
}

MicrophoneWarning PermissionFlowCoordinator::microphoneWarning() const {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    return microphoneWarning_.current(rowGranted(permissionSnapshot_, PermissionKind::microphone), isRecordingActive_);
}

void PermissionFlowCoordinator::updateMicrophoneWarning() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // takeChange() also records the warning as shown, so a change is handed out once. The tray,
    // the popup and the outside listener are therefore all told here; a second caller elsewhere
    // would take the change away from them.
    const auto changed =
        microphoneWarning_.takeChange(rowGranted(permissionSnapshot_, PermissionKind::microphone), isRecordingActive_);
    if (!changed) return;
    const auto warning = *changed;
    logLine("MacCompanionMenuBarApp: microphone warning: " + std::string(toString(warning)));
    collaborators_.statusBarPresenter->showMicrophoneWarning(warning);
    updatePopup();
    if (onMicrophoneWarningChanged) onMicrophoneWarningChanged(warning);
}

void PermissionFlowCoordinator::handlePermissionsRevoked(const CompanionPermissionsRevoked& revoked) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Otherwise the remembered prompt result would go into the next snapshot as the override,
    // although the runtime has just found the permission missing.
    if (revoked.systemAudioMissing) systemAudio_->clearPromptResult();
    refreshPermissions(MissingPermissionsWindow::leaveAsIs, nullptr);
}

void PermissionFlowCoordinator::handleStartupFailure(const RuntimeStartFailure& failure) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Done for each kind of failure, since a later start is refused while the old request still
    // stands.
    runtimeNoLongerRequested();
    if (failure.kind == RuntimeStartFailure::Kind::portHeld) {
        // Read before wait() begins or continues the waiting. The first failure finds no wait and
        // shows the alert; when a retry fails while the wait goes on, the row's text changes and
        // no further alert appears.
        const bool firstOfSeries = !heldPortRetry_->isWaiting();
        connectionNotice_ = heldPortRetry_->wait(failure);
        // Before the alert, which is modal and returns only once dismissed: the row already
        // explains the wait while the alert is up.
        updatePopup();
        // One alert for the wait; the row keeps saying how it goes.
        if (!firstOfSeries) return;
        if (auto presenter = collaborators_.alertPresenter.lock()) {
            presenter->presentStartupFailure(failure.description +
                                             " Kestova starts by itself as soon as the port is free.");
        }
        return;
    }
    stopWaitingForHeldPort();
    // The secure local connection's own failures become its row again, for
    // the user to enable; the rest is shown as it is.
    if (failure.kind == RuntimeStartFailure::Kind::secureLocalConnection) {
        didAttemptSecureConnectionPrompt_ = true;
        refreshSnapshot();
        return;
    }
    if (auto presenter = collaborators_.alertPresenter.lock()) presenter->presentStartupFailure(failure.description);
}

void PermissionFlowCoordinator::handleRuntimeStarted(const std::optional<std::string>& notice) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    stopWaitingForHeldPort();
    // Set after the old notice is cleared; the other way round, stopWaitingForHeldPort() would
    // wipe the notice this start has just brought.
    connectionNotice_ = notice;
    updatePopup();
}

void PermissionFlowCoordinator::stopWaitingForHeldPort() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    heldPortRetry_->stop();
    // connectionNotice_ holds either the text of the wait or the notice of a successful start, and
    // both are cleared here. Without one there is nothing to repaint, so callers may call this
    // when no wait is on.
    if (!connectionNotice_) return;
    connectionNotice_.reset();
    updatePopup();
}

void PermissionFlowCoordinator::handleSecureLocalFailure(const std::string& message) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    logLine("MacCompanionMenuBarApp: secure local connection failed while running: " + message);
    // Takes the request back before the refresh, whose answers then decide. If the secure row is
    // missing, applySnapshot() moves the state to incomplete and stops the runtime; if all rows
    // are granted, it requests a start again.
    runtimeNoLongerRequested();
    stopWaitingForHeldPort();
    didAttemptSecureConnectionPrompt_ = true;
    refreshSnapshot();
}

// Application focus, and what the system-audio row's flow asks for

void PermissionFlowCoordinator::handleApplicationDidBecomeActive() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // The system-audio flow is asked first; when it answers true, the general refresh is left out
    // for this activation.
    if (systemAudio_->handleApplicationDidBecomeActive()) return;
    refreshPermissions(MissingPermissionsWindow::leaveAsIs, nullptr);
}

void PermissionFlowCoordinator::showPermissionsWindow() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    collaborators_.popupController->show();
}

bool PermissionFlowCoordinator::allPermissionsGranted() const {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Answers from the stored snapshot, so a microphone warning or a row whose request is still
    // running does not turn it false.
    return permissionSnapshot_.allGranted();
}

void PermissionFlowCoordinator::relaunch() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    collaborators_.appRelauncher->relaunch(collaborators_.bundleDirectory);
}

}  // namespace kestova
