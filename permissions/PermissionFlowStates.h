#pragma once

#include <iosfwd>
#include <string_view>

namespace kestova {

// Where the permission flow stands between start() and stop(). The web app
// opens by itself once per run, on the way into `completed`: from
// `launching` when the launch's checks find everything granted, or from
// `startupWindowShown` when that window is dismissed with everything
// granted. The runtime runs only in `runtimeStartRequested`.
//
//   notStarted            -> launching
//   launching             -> startupWindowShown | completed | incomplete
//   startupWindowShown    -> completed | incomplete
//   incomplete            -> completed
//   completed             -> runtimeStartRequested | incomplete
//   runtimeStartRequested -> completed | incomplete
//   every other state     -> stopped
enum class PermissionOnboardingState {
    // start() has not run.
    notStarted,
    // The launch's checks are out; the window has not come up by itself.
    launching,
    // Something was missing at launch and the window came up by itself.
    startupWindowShown,
    // Waits for Continue or Close with everything granted in a window the
    // user opens: the startup window was closed while something was missing,
    // the launch ended with something missing, or a permission was lost.
    incomplete,
    // The user is through; the runtime is asked to start once everything is
    // granted.
    completed,
    // The runtime has been asked to start, and has neither failed nor been
    // stopped since.
    runtimeStartRequested,
    // stop() ran: nothing starts again.
    stopped,
};

// The system-audio row's own steps: the way back from the desktop's sound
// settings, and the fallback prompt (a short real capture where no request
// can be made) whose outcome only a probe tells.
//
//   any state                   -> idle | awaitingReturnFromSettings
//                                  | awaitingFallbackProbe
//   awaitingFallbackProbe       -> awaitingFallbackProbeAfterFocusLoss
//   awaitingFallbackProbe[...]  -> probingFallback
//   probingFallback             -> fallbackRelaunchDue
// (a request's answer ends a running fallback, as do a negative probe and
// stop(); another fallback prompt starts the fallback over).
enum class SystemAudioFlowState {
    idle,
    // "Open Settings" was pressed: the next activation checks again and
    // relaunches when everything is granted (the grant applies to a new
    // process only).
    awaitingReturnFromSettings,
    // The fallback prompt ran: its outcome is probed after a short delay if
    // the application still has the focus, or at the next activation.
    awaitingFallbackProbe,
    // As above, but the application lost the focus meanwhile (the consent
    // prompt took it): the delay alone probes.
    awaitingFallbackProbeAfterFocusLoss,
    // The probe's question is out.
    probingFallback,
    // The probe found access: the relaunch is due after a delay.
    fallbackRelaunchDue,
};

std::string_view toString(PermissionOnboardingState state);
std::string_view toString(SystemAudioFlowState state);
std::ostream& operator<<(std::ostream& stream, PermissionOnboardingState state);
std::ostream& operator<<(std::ostream& stream, SystemAudioFlowState state);

// Whether the flow may move from one state to another (a state to itself is
// no move). Debug builds abort on any other move.
bool isLegalTransition(PermissionOnboardingState from, PermissionOnboardingState to);
bool isLegalTransition(SystemAudioFlowState from, SystemAudioFlowState to);

// What the states' writers call before a move: debug builds abort, naming
// both states, on a move isLegalTransition() does not allow; other builds do
// nothing.
void checkTransition(PermissionOnboardingState from, PermissionOnboardingState to);
void checkTransition(SystemAudioFlowState from, SystemAudioFlowState to);

// While the fallback's outcome is open, the row reads "Resolving
// Permissions...".
bool isResolvingSystemAudioFallback(SystemAudioFlowState state);

}  // namespace kestova
