/*
 * Decides, from the raw permission answers, what each row says, which button it has and whether it
 * counts as granted. buildSnapshot() reads the display name once and hands it to one helper per
 * permission; each helper picks a case and lets makeRow() assemble the row. In these helpers a
 * granted row has no button title and the action none, while any other row has both a title and an
 * action.
 */
#include "permissions/PermissionSnapshotBuilder.h"

#include <utility>

namespace kestova {
namespace {

std::string rowDescription(const std::string& displayName, PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone:
            return "Allow " + displayName + " to capture your voice through your microphone";
        case PermissionKind::systemAudio:
            return "Allow " + displayName + " to capture your session audio through your system";
        case PermissionKind::secureConnection:
            // Only the first name follows the bundle; the second one in this sentence is fixed
            // text.
            return "Allow " + displayName + " to communicate securely with Kestova in your browser";
    }
    return {};
}

PermissionRowState makeRow(const std::string& displayName, PermissionKind kind, std::optional<std::string> buttonTitle,
                           PermissionActionKind action, bool granted) {
    // The values are matched to the fields of PermissionRowState by position, so reordering that
    // struct means changing this line too.
    return PermissionRowState{kind, rowDescription(displayName, kind), std::move(buttonTitle), action, granted};
}

PermissionRowState microphoneRow(const std::string& name, int status) {
    // The status is a plain int, so values without a named constant can arrive. A status of 2 and
    // one of 7 both end in the default case and offer the settings instead of a request.
    switch (status) {
        case MicrophoneAuthorizationStatus::authorized:
            return makeRow(name, PermissionKind::microphone, std::nullopt, PermissionActionKind::none, true);
        case MicrophoneAuthorizationStatus::notDetermined:
            return makeRow(name, PermissionKind::microphone, "Enable Microphone", PermissionActionKind::request, false);
        default:  // restricted, denied and anything unrecognised
            return makeRow(name, PermissionKind::microphone, "Open Settings", PermissionActionKind::openSettings, false);
    }
}

PermissionRowState systemAudioRow(const std::string& name, SystemAudioAuthorizationState preflight,
                                  const PermissionFlowState& flowState) {
    // Checked before any answer is looked at: while the fallback is open, even a granted preflight
    // shows the disabled resolving button, and the row does not count as granted.
    if (flowState.isResolvingSystemAudioFallback) {
        return makeRow(name, PermissionKind::systemAudio, resolvingPermissionsTitle, PermissionActionKind::disabled,
                       false);
    }
    // An override that is present decides alone. With the override denied and the preflight
    // granted, the row offers Open Settings; with no override, the preflight's answer is used.
    switch (flowState.systemAudioPromptResultOverride.value_or(preflight)) {
        case SystemAudioAuthorizationState::granted:
            return makeRow(name, PermissionKind::systemAudio, std::nullopt, PermissionActionKind::none, true);
        case SystemAudioAuthorizationState::denied:
            return makeRow(name, PermissionKind::systemAudio, "Open Settings", PermissionActionKind::openSettings,
                           false);
        // Leaves the switch for the request row below, which also serves values outside the enum.
        case SystemAudioAuthorizationState::unknown:
            break;
    }
    return makeRow(name, PermissionKind::systemAudio, "Enable System Audio", PermissionActionKind::request, false);
}

PermissionRowState secureConnectionRow(const std::string& name, bool ready, bool insecureLocalMode) {
    // Either flag is enough, so in insecure local mode the row is granted even though no secure
    // connection is ready.
    if (ready || insecureLocalMode) {
        return makeRow(name, PermissionKind::secureConnection, std::nullopt, PermissionActionKind::none, true);
    }
    return makeRow(name, PermissionKind::secureConnection, "Enable Secure Connection",
                   PermissionActionKind::securePrompt, false);
}

}  // namespace

PermissionSnapshotBuilder::PermissionSnapshotBuilder(Bundle bundle) : bundle_(std::move(bundle)) {}

std::string PermissionSnapshotBuilder::displayName() const {
    return bundle_.displayName();
}

PermissionSnapshot PermissionSnapshotBuilder::buildSnapshot(int microphoneStatus,
                                                            SystemAudioAuthorizationState systemAudioState,
                                                            const PermissionFlowState& flowState,
                                                            bool secureConnectionReady, bool insecureLocalMode) const {
    const auto name = displayName();
    // All three rows are present in every result, so allGranted() on it never takes the
    // empty-snapshot path. The outer braces build the snapshot, the inner ones its vector.
    return PermissionSnapshot{{
        microphoneRow(name, microphoneStatus),
        systemAudioRow(name, systemAudioState, flowState),
        secureConnectionRow(name, secureConnectionReady, insecureLocalMode),
    }};
}

}  // namespace kestova
