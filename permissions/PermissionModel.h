#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/MicrophoneWarning.h"

namespace kestova {

// The three things the companion needs from the user before it captures and
// streams audio. The order is the display order.
enum class PermissionKind { microphone, systemAudio, secureConnection };

inline constexpr std::array<PermissionKind, 3> allPermissionKinds = {
    PermissionKind::microphone, PermissionKind::systemAudio, PermissionKind::secureConnection};

// "microphone", "systemAudio", "secureConnection".
std::string_view toString(PermissionKind kind);

// The system-audio preflight's answer.
enum class SystemAudioAuthorizationState { granted, denied, unknown };

std::string_view toString(SystemAudioAuthorizationState state);

// The button title of a row whose permission is being worked on: a request
// or setup running, or the outcome of the fallback prompt still open.
inline constexpr const char* resolvingPermissionsTitle = "Resolving Permissions...";

// What a row's button does.
enum class PermissionActionKind {
    request,       // ask for the permission
    openSettings,  // open the desktop's sound settings
    securePrompt,  // set up the secure connection (certificate and trust)
    disabled,      // a button that cannot be pressed (work in progress)
    none,          // no button: the permission is granted
};

std::string_view toString(PermissionActionKind action);

// The stand-in for the platform's capture-device authorization status.
namespace MicrophoneAuthorizationStatus {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int authorized = 3;
}  // namespace MicrophoneAuthorizationStatus

// One displayable row per permission.
struct PermissionRowState {
    PermissionKind kind = PermissionKind::microphone;
    std::string description;
    std::optional<std::string> buttonTitle;  // absent: no button
    PermissionActionKind actionKind = PermissionActionKind::none;
    bool isGranted = false;
    // The microphone row of a granted microphone that will not record a
    // voice: the row says why and offers the sound settings
    // (actionKind openSettings) while the permission stays granted.
    MicrophoneWarning warning = MicrophoneWarning::none;

    friend bool operator==(const PermissionRowState&, const PermissionRowState&) = default;
};

// The permission flow's current truth: what the window draws and what the
// status bar learns "permissions ready" from.
struct PermissionSnapshot {
    std::vector<PermissionRowState> rows;

    // The first row of that kind, or absent.
    std::optional<PermissionRowState> row(PermissionKind kind) const;
    // True when every row is granted; an empty snapshot counts as all granted.
    bool allGranted() const;

    friend bool operator==(const PermissionSnapshot&, const PermissionSnapshot&) = default;
};

// One line for the log: the kind, then "granted" or the button a window
// would show ("microphone: granted", "secureConnection: Enable Secure
// Connection").
std::string describeForLog(const PermissionRowState& row);

// What the permission flow remembers between refreshes (in memory only).
struct PermissionFlowState {
    // The answer the system-audio request or the fallback probe produced;
    // used instead of the preflight while the preflight says unknown.
    std::optional<SystemAudioAuthorizationState> systemAudioPromptResultOverride;
    // The fallback prompt ran and its outcome is still open (the flow derives
    // this from its system-audio state whenever it builds a snapshot).
    bool isResolvingSystemAudioFallback = false;
    bool didAttemptSecureConnectionPrompt = false;
    bool hasSeenSecureConnectionGranted = false;

    friend bool operator==(const PermissionFlowState&, const PermissionFlowState&) = default;
};

}  // namespace kestova
