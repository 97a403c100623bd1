/*
 * Drives the system audio permission as a small state machine on the main queue, with the fallback
 * probe alone running on the check queue. A request either brings an answer at once or starts the
 * fallback: wait, probe, then relaunch on success or record a denial. Opening the settings is a
 * separate path, finished by the next activation. Delayed work and replies hold the flow weakly
 * and recheck the host or the state when they run, since either may have changed meanwhile.
 */
#include "permissions/SystemAudioPermissionFlow.h"

#include <utility>

#include "core/PostTaskAndReply.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

// Callbacks rely on weak_from_this(), which yields an empty pointer unless a shared_ptr owns the
// object, so instances are created here.
std::shared_ptr<SystemAudioPermissionFlow> SystemAudioPermissionFlow::create(Collaborators collaborators) {
    return std::shared_ptr<SystemAudioPermissionFlow>(new SystemAudioPermissionFlow(std::move(collaborators)));
}

SystemAudioPermissionFlow::SystemAudioPermissionFlow(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

// Every state change goes through here: the step is checked against the current state before it is
// stored, and moving to any state but fallbackRelaunchDue cancels a scheduled relaunch.
void SystemAudioPermissionFlow::transitionTo(SystemAudioFlowState next) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    checkTransition(state_, next);
    if (next != SystemAudioFlowState::fallbackRelaunchDue) fallbackRelaunch_.cancel();
    state_ = next;
}

// False once the host is gone, so late tasks stop there as well.
bool SystemAudioPermissionFlow::runsDeferredWork() const {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    auto host = collaborators_.host.lock();
    return host && host->runsDeferredWork();
}

void SystemAudioPermissionFlow::clearPromptResult() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    promptResult_.reset();
}

// Going idle cancels a scheduled relaunch, and a pending resolveFallback or late probe answer then
// returns at its state check.
void SystemAudioPermissionFlow::stop() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    transitionTo(SystemAudioFlowState::idle);
}

// The window is shown from the refresh's callback, not here. The callback holds the host weakly,
// so a pending refresh does not extend its life.
void SystemAudioPermissionFlow::refreshAndShowWindow(std::optional<PermissionKind> endsActionOf) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (auto host = collaborators_.host.lock()) {
        host->refreshThen(endsActionOf, [weakHost = collaborators_.host] {
            if (auto refreshed = weakHost.lock()) refreshed->showPermissionsWindow();
        });
    }
}

// Holds back the first missing answer after a granted row. With a granted row shown and the count
// at 0, one miss makes it 1 and the old row is kept; a second miss makes it 2 and the new row
// passes. A granted answer resets the count.
void SystemAudioPermissionFlow::debounceRow(const PermissionSnapshot& shown, PermissionSnapshot& next) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // The probe answers "no" for a moment while devices change.
    const auto previousRow = shown.row(PermissionKind::systemAudio);
    const bool previousGranted = previousRow && previousRow->isGranted;
    const auto newRow = next.row(PermissionKind::systemAudio);
    if (newRow && newRow->isGranted) {
        consecutiveMissingSnapshots_ = 0;
        return;
    }
    // Counts an absent row as missing too, and counts even when the shown row was not granted.
    ++consecutiveMissingSnapshots_;
    if (consecutiveMissingSnapshots_ < 2 && previousGranted) {
        for (auto& row : next.rows) {
            if (row.kind == PermissionKind::systemAudio) {
                // Copies the whole row, so its texts and action stay consistent with its granted
                // flag.
                row = *previousRow;
                break;
            }
        }
    }
}

// The row's buttons

void SystemAudioPermissionFlow::requestAccess() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    collaborators_.service->requestAccess(weakCallback(
        weak_from_this(), [](SystemAudioPermissionFlow& self, std::optional<SystemAudioAuthorizationState> answer) {
            self.handleRequestResult(answer);
        }));
}

void SystemAudioPermissionFlow::openSettings() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    promptResult_.reset();
    // Set before the settings open, so the activation on return finds this state. It also leaves
    // any fallback in progress.
    transitionTo(SystemAudioFlowState::awaitingReturnFromSettings);
    collaborators_.settingsOpener->openSystemAudioSettings();
}

void SystemAudioPermissionFlow::handleRequestResult(std::optional<SystemAudioAuthorizationState> answer) {
    // No answer means the fallback prompt ran; a value is the final result.
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (!answer) {
        // The fallback prompt ran (again): its outcome is probed afresh.
        transitionTo(SystemAudioFlowState::awaitingFallbackProbe);
        promptResult_.reset();
        refreshAndShowWindow(PermissionKind::systemAudio);
        collaborators_.mainQueue->asyncAfter(
            collaborators_.fallbackResolutionDelay,
            weakCallback(weak_from_this(), [](SystemAudioPermissionFlow& self) { self.resolveFallback(); }));
        return;
    }
    // An answer ends a running fallback; the way back from the settings stays.
    if (isResolvingSystemAudioFallback(state_)) transitionTo(SystemAudioFlowState::idle);
    promptResult_ = answer;
    refreshAndShowWindow(PermissionKind::systemAudio);
}

// Focus

bool SystemAudioPermissionFlow::handleApplicationDidBecomeActive() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    switch (state_) {
        case SystemAudioFlowState::awaitingFallbackProbe:
        case SystemAudioFlowState::awaitingFallbackProbeAfterFocusLoss:
            runFallbackProbe();
            return true;
        case SystemAudioFlowState::awaitingReturnFromSettings:
            // Leaving the state first means a second activation does not repeat the return
            // handling, which runs as a task of its own.
            transitionTo(SystemAudioFlowState::idle);
            if (auto host = collaborators_.host.lock()) host->refreshThen(std::nullopt, nullptr);
            collaborators_.mainQueue->async(
                weakCallback(weak_from_this(), [](SystemAudioPermissionFlow& self) { self.returnFromSettings(); }));
            return true;
        case SystemAudioFlowState::idle:
        case SystemAudioFlowState::probingFallback:
        case SystemAudioFlowState::fallbackRelaunchDue:
            break;
    }
    return false;
}

void SystemAudioPermissionFlow::handleApplicationDidResignActive() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Both waiting states lead to a probe, but resolveFallback checks for an active application
    // only in the one without a focus loss.
    if (state_ == SystemAudioFlowState::awaitingFallbackProbe) {
        transitionTo(SystemAudioFlowState::awaitingFallbackProbeAfterFocusLoss);
    }
}

void SystemAudioPermissionFlow::returnFromSettings() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (!runsDeferredWork()) return;
    auto host = collaborators_.host.lock();
    host->refreshThen(std::nullopt, [weakHost = collaborators_.host] {
        auto refreshed = weakHost.lock();
        if (!refreshed) return;
        // Audio access granted in the settings applies to a new process only.
        if (refreshed->allPermissionsGranted()) refreshed->relaunch();
        refreshed->startRuntimeIfReady();
    });
}

// The fallback's outcome

void SystemAudioPermissionFlow::resolveFallback() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (!runsDeferredWork()) return;
    // An activation may have started the probe before the delay ran out; this late call must then
    // not start another.
    if (state_ != SystemAudioFlowState::awaitingFallbackProbe &&
        state_ != SystemAudioFlowState::awaitingFallbackProbeAfterFocusLoss) {
        return;
    }
    const auto& application = collaborators_.application;
    // While the user still looks at a consent prompt elsewhere, the next
    // activation probes instead.
    if (application && state_ == SystemAudioFlowState::awaitingFallbackProbe && !application->isActive()) return;
    runFallbackProbe();
}

void SystemAudioPermissionFlow::runFallbackProbe() {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    // Changing state before posting keeps the timer and further activations from asking a second
    // time. The posted work holds the service itself, so it does not need the flow to stay alive.
    transitionTo(SystemAudioFlowState::probingFallback);
    postTaskAndReply(
        *collaborators_.checkQueue, collaborators_.mainQueue, weak_from_this(),
        [service = collaborators_.service] { return service->fallbackProbeGranted(); },
        [](SystemAudioPermissionFlow& self, bool granted) { self.handleFallbackProbe(granted); });
}

void SystemAudioPermissionFlow::handleFallbackProbe(bool granted) {
    KESTOVA_DCHECK_ON_QUEUE(collaborators_.mainQueue);
    if (!runsDeferredWork()) return;
    // A request answered or another fallback prompt since the probe was asked
    // decides instead: this answer is stale.
    if (state_ != SystemAudioFlowState::probingFallback) return;
    if (granted) {
        // The row keeps reading "Resolving Permissions..." until the relaunch.
        transitionTo(SystemAudioFlowState::fallbackRelaunchDue);
        fallbackRelaunch_.start(collaborators_.mainQueue, collaborators_.fallbackRelaunchDelay,
                                weakCallback(weak_from_this(), [](SystemAudioPermissionFlow& self) {
                                    // Checked again because the host may have stopped deferred
                                    // work during the delay.
                                    if (!self.runsDeferredWork()) return;
                                    if (auto host = self.collaborators_.host.lock()) host->relaunch();
                                }));
        return;
    }
    transitionTo(SystemAudioFlowState::idle);
    promptResult_ = SystemAudioAuthorizationState::denied;
    // Passes no row, because handleRequestResult already passed the system audio row when the
    // fallback began.
    refreshAndShowWindow(std::nullopt);
}

}  // namespace kestova
