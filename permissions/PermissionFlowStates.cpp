/*
 * Holds the rules of the two permission state machines as functions that keep no state of their
 * own. A writer passes its current and next state to checkTransition(), which goes through
 * abortUnlessLegal() to the isLegalTransition() overload for that enum; toString() supplies the
 * names for the abort message. The switches name each enumerator and have no default, so a
 * compiler can warn when a new state is left out.
 */
#include "permissions/PermissionFlowStates.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "core/QueueCheck.h"

namespace kestova {

namespace {

// One template serves both enums, since the argument type picks the isLegalTransition() and
// toString() overloads. With kDchecksEnabled false the body is empty, and an illegal move returns
// to the caller like a legal one.
template <class State>
void abortUnlessLegal(State from, State to) {
    if constexpr (kDchecksEnabled) {
        if (isLegalTransition(from, to)) return;
        const auto fromName = toString(from);
        const auto toName = toString(to);
        // A string_view need not end in a null character, so each name is printed with an explicit
        // length, which printf reads as an int.
        std::fprintf(stderr, "PermissionFlowCoordinator: illegal transition from %.*s to %.*s\n",
                     static_cast<int>(fromName.size()), fromName.data(), static_cast<int>(toName.size()),
                     toName.data());
        // std::abort() need not flush open streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace

// The views point at string literals, so callers may keep them for as long as the program runs.
std::string_view toString(PermissionOnboardingState state) {
    switch (state) {
        case PermissionOnboardingState::notStarted: return "notStarted";
        case PermissionOnboardingState::launching: return "launching";
        case PermissionOnboardingState::startupWindowShown: return "startupWindowShown";
        case PermissionOnboardingState::incomplete: return "incomplete";
        case PermissionOnboardingState::completed: return "completed";
        case PermissionOnboardingState::runtimeStartRequested: return "runtimeStartRequested";
        case PermissionOnboardingState::stopped: return "stopped";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "";
}

std::string_view toString(SystemAudioFlowState state) {
    switch (state) {
        case SystemAudioFlowState::idle: return "idle";
        case SystemAudioFlowState::awaitingReturnFromSettings: return "awaitingReturnFromSettings";
        case SystemAudioFlowState::awaitingFallbackProbe: return "awaitingFallbackProbe";
        case SystemAudioFlowState::awaitingFallbackProbeAfterFocusLoss: return "awaitingFallbackProbeAfterFocusLoss";
        case SystemAudioFlowState::probingFallback: return "probingFallback";
        case SystemAudioFlowState::fallbackRelaunchDue: return "fallbackRelaunchDue";
    }
    return "";
}

std::ostream& operator<<(std::ostream& stream, PermissionOnboardingState state) { return stream << toString(state); }

std::ostream& operator<<(std::ostream& stream, SystemAudioFlowState state) { return stream << toString(state); }

// The two tests ahead of the switch decide first: stopped to stopped is true, while stopped to
// launching reaches the switch and is false.
bool isLegalTransition(PermissionOnboardingState from, PermissionOnboardingState to) {
    using State = PermissionOnboardingState;
    if (from == to) return true;
    if (to == State::stopped) return true;
    switch (from) {
        case State::notStarted: return to == State::launching;
        case State::launching:
            return to == State::startupWindowShown || to == State::completed || to == State::incomplete;
        case State::startupWindowShown: return to == State::completed || to == State::incomplete;
        // The runtime cannot be requested straight from here: the flow has to move to completed
        // first, then to runtimeStartRequested.
        case State::incomplete: return to == State::completed;
        case State::completed: return to == State::runtimeStartRequested || to == State::incomplete;
        // Going back to completed allows another start request later, without passing through
        // incomplete.
        case State::runtimeStartRequested: return to == State::completed || to == State::incomplete;
        case State::stopped: return false;
    }
    return false;
}

// Switches on the target rather than the source, because three targets are open from every state
// and the others have only one or two sources.
bool isLegalTransition(SystemAudioFlowState from, SystemAudioFlowState to) {
    using State = SystemAudioFlowState;
    if (from == to) return true;
    switch (to) {
        // The user's actions, the request's answers and stop() reach these
        // from anywhere.
        case State::idle:
        case State::awaitingReturnFromSettings:
        case State::awaitingFallbackProbe: return true;
        case State::awaitingFallbackProbeAfterFocusLoss: return from == State::awaitingFallbackProbe;
        case State::probingFallback:
            return from == State::awaitingFallbackProbe || from == State::awaitingFallbackProbeAfterFocusLoss;
        // A relaunch can only follow a probe: awaitingFallbackProbe to fallbackRelaunchDue is
        // false, and must go through probingFallback.
        case State::fallbackRelaunchDue: return from == State::probingFallback;
    }
    return false;
}

// Only checks; the caller still has to store the new state itself.
void checkTransition(PermissionOnboardingState from, PermissionOnboardingState to) { abortUnlessLegal(from, to); }

void checkTransition(SystemAudioFlowState from, SystemAudioFlowState to) { abortUnlessLegal(from, to); }

// fallbackRelaunchDue still counts as resolving, so the answer stays true through the relaunch
// delay until the state leaves the fallback.
bool isResolvingSystemAudioFallback(SystemAudioFlowState state) {
    switch (state) {
        case SystemAudioFlowState::idle:
        case SystemAudioFlowState::awaitingReturnFromSettings: return false;
        case SystemAudioFlowState::awaitingFallbackProbe:
        case SystemAudioFlowState::awaitingFallbackProbeAfterFocusLoss:
        case SystemAudioFlowState::probingFallback:
        case SystemAudioFlowState::fallbackRelaunchDue: return true;
    }
    return false;
}

}  // namespace kestova
