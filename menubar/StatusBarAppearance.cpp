/*
 * Maps permission and recording state to the tray item's look.
 */
#include "menubar/StatusBarAppearance.h"

namespace kestova {

StatusBarAppearance StatusBarAppearance::forState(bool permissionsReady, bool isRecording, bool hasRecordingIcon) {
    if (!permissionsReady) return {Icon::idle, true, "Kestova: Permissions Required"};
    // Without a recording icon, the tooltip alone tells that a recording runs.
    return {isRecording && hasRecordingIcon ? Icon::recording : Icon::idle, false,
            isRecording ? "Kestova: Recording" : "Kestova"};
}

}  // namespace kestova
