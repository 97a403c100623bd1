#pragma once

#include <string>

#include "capture/MicrophoneWarning.h"

namespace kestova {

// How the tray item looks for a state: which icon, whether it is dimmed
// (tinted light grey, partly transparent) and its tooltip.
struct StatusBarAppearance {
    enum class Icon { idle, recording };

    Icon icon = Icon::idle;
    bool dimmed = false;
    std::string toolTip = "Kestova";
    // A microphone warning: the icon carries an amber badge.
    bool warningBadge = false;

    // Missing permissions dim the idle icon whatever the recording state and
    // microphone; otherwise the recording icon (when there is one) marks a
    // recording, and a microphone warning adds its badge and names itself
    // after the state ("Kestova: Recording — microphone muted").
    static StatusBarAppearance forState(bool permissionsReady, bool isRecording, bool hasRecordingIcon,
                                        MicrophoneWarning microphoneWarning = MicrophoneWarning::none);

    // Tint and transparency of the dimmed icon.
    static constexpr double kDimmedTintWhite = 0.62;
    static constexpr double kDimmedOpacity = 0.65;

    bool operator==(const StatusBarAppearance&) const = default;
};

}  // namespace kestova
