#pragma once

#include <string>

namespace kestova {

// How the tray item looks for a state: which icon, whether it is dimmed
// (tinted light grey, partly transparent) and its tooltip.
struct StatusBarAppearance {
    enum class Icon { idle, recording };

    Icon icon = Icon::idle;
    bool dimmed = false;
    std::string toolTip = "Kestova";

    // Missing permissions dim the idle icon whatever the recording state;
    // otherwise the recording icon (when there is one) marks a recording.
    static StatusBarAppearance forState(bool permissionsReady, bool isRecording, bool hasRecordingIcon);

    // Tint and transparency of the dimmed icon.
    static constexpr double kDimmedTintWhite = 0.62;
    static constexpr double kDimmedOpacity = 0.65;

    bool operator==(const StatusBarAppearance&) const = default;
};

}  // namespace kestova
