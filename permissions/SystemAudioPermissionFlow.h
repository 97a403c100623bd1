#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/OneShotTimer.h"
#include "core/TaskQueue.h"
#include "permissions/PermissionFlowStates.h"
#include "permissions/PermissionModel.h"
#include "permissions/SystemAudioPermissionServing.h"
#include "permissions/SystemSettingsOpening.h"
#include "platform/ApplicationActivationObserving.h"

namespace kestova {

// The system-audio row's part of the permission flow: its request and the
// answer it gives, the way back from the desktop's sound settings, and the
// fallback prompt (a short real capture where no request can be made) whose
// outcome a probe tells after a short delay or at the next activation, with
// a relaunch after a positive probe. Where it stands is one
// SystemAudioFlowState (PermissionFlowStates.h), changed only by
// transitionTo(); the row reads "Resolving Permissions..." while that state
// says the fallback's outcome is open. It also keeps the row steady for one
// snapshot without access right after access was granted.
//
// It reaches the rest of the flow (refreshes, the window, the relaunch, the
// runtime's start) only through its Host.
//
// Thread contract: created, used and destroyed on the main queue (checked in
// debug builds); the probe is asked on the check queue, since it may block on
// the audio server. The host is held weakly, and every callback, probe and
// delayed task holds the flow weakly and does nothing once it is gone.
class SystemAudioPermissionFlow final : public std::enable_shared_from_this<SystemAudioPermissionFlow> {
public:
    // What the flow asks of the permission flow that owns it; called on the
    // main queue.
    class Host {
    public:
        virtual ~Host() = default;
        // Between start() and stop(): deferred work runs only then.
        virtual bool runsDeferredWork() const = 0;
        // Asks the services again; `then` runs once the answers are applied.
        // endsActionOf names the row whose button's work has finished.
        virtual void refreshThen(std::optional<PermissionKind> endsActionOf, std::function<void()> then) = 0;
        virtual void showPermissionsWindow() = 0;
        virtual bool allPermissionsGranted() const = 0;
        virtual void relaunch() = 0;
        virtual void startRuntimeIfReady() = 0;
    };

    struct Collaborators {
        std::weak_ptr<Host> host;
        std::shared_ptr<SystemAudioPermissionServing> service;
        std::shared_ptr<SystemSettingsOpening> settingsOpener;
        // Null when there is no application object (no focus events).
        std::shared_ptr<ApplicationActivationObserving> application;
        std::shared_ptr<TaskQueue> mainQueue;
        std::shared_ptr<TaskQueue> checkQueue;
        // Before probing after the fallback prompt.
        std::chrono::nanoseconds fallbackResolutionDelay{};
        // Before the relaunch after a positive probe.
        std::chrono::nanoseconds fallbackRelaunchDelay{};
    };

    static std::shared_ptr<SystemAudioPermissionFlow> create(Collaborators collaborators);

    SystemAudioFlowState state() const { return state_; }
    // The answer the request or the probe produced; the snapshot uses it
    // instead of the preflight while the preflight says unknown.
    const std::optional<SystemAudioAuthorizationState>& promptResult() const { return promptResult_; }
    // A preflight that knows, or a revocation, makes the prompt's answer moot.
    void clearPromptResult();

    // The row's buttons: the request (its answer, or the fallback's probe,
    // follows) and "Open Settings".
    void requestAccess();
    void openSettings();
    // True when the activation was the sub-flow's to handle (a probe, or the
    // return from the settings); otherwise the caller refreshes as usual.
    bool handleApplicationDidBecomeActive();
    void handleApplicationDidResignActive();
    // One snapshot without system-audio access right after it was granted is
    // ignored: `next`'s row becomes `shown`'s again.
    void debounceRow(const PermissionSnapshot& shown, PermissionSnapshot& next);
    // Back to idle; a due relaunch is cancelled.
    void stop();

private:
    explicit SystemAudioPermissionFlow(Collaborators collaborators);

    // The only place the state changes; debug builds abort on a move that
    // isLegalTransition() does not allow. Leaving fallbackRelaunchDue cancels
    // the relaunch.
    void transitionTo(SystemAudioFlowState next);
    bool runsDeferredWork() const;
    // A refresh of the snapshot that shows the window once applied.
    void refreshAndShowWindow(std::optional<PermissionKind> endsActionOf);
    void returnFromSettings();
    void handleRequestResult(std::optional<SystemAudioAuthorizationState> answer);
    void resolveFallback();
    void runFallbackProbe();
    void handleFallbackProbe(bool granted);

    const Collaborators collaborators_;
    SystemAudioFlowState state_ = SystemAudioFlowState::idle;
    std::optional<SystemAudioAuthorizationState> promptResult_;
    // Snapshots in a row without system-audio access (the first is ignored).
    int consecutiveMissingSnapshots_ = 0;
    // Runs only in fallbackRelaunchDue.
    OneShotTimer fallbackRelaunch_;
};

}  // namespace kestova
