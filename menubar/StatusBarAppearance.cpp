/*
 * Chooses the tray item's icon, dimming, badge and tooltip from the app's state, with missing
 * permissions settling the result first.
 */
#include "menubar/StatusBarAppearance.h"

namespace kestova {

StatusBarAppearance StatusBarAppearance::forState(bool permissionsReady, bool isRecording, bool hasRecordingIcon,
                                                  MicrophoneWarning microphoneWarning) {
    if (!permissionsReady) return {Icon::idle, true, "Kestova: Permissions Required"};
    // Without a recording icon the idle one stays, and the tooltip alone tells that a recording is
    // running.
    StatusBarAppearance appearance{isRecording && hasRecordingIcon ? Icon::recording : Icon::idle, false,
                                   isRecording ? "Kestova: Recording" : "Kestova"};
    if (microphoneWarning != MicrophoneWarning::none) {
        appearance.warningBadge = true;
        appearance.toolTip += " \u2014 ";
        appearance.toolTip += presentMicrophoneWarning(microphoneWarning).shortText;
    }
    return appearance;
}

}  // namespace kestova
