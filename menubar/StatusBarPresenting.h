#pragma once

#include <functional>

#include "capture/MicrophoneWarning.h"

namespace kestova {

// The tray item as the permission flow drives it.
//
// Thread contract: every member is called on the main queue, and the
// callback is invoked on the main queue. An unset callback is skipped.
class StatusBarPresenting {
public:
    virtual ~StatusBarPresenting() = default;

    // The "Permissions..." menu item was chosen.
    std::function<void()> onSettingsPermissionsTapped;

    // Creates the item and its menu; does nothing when it already exists.
    virtual void install() = 0;
    // Shows whether every permission is granted and whether a recording runs.
    virtual void update(bool permissionsReady, bool isRecording) = 0;
    // Shows what is wrong with the microphone (none: nothing is) beside the
    // state, until the next call.
    virtual void showMicrophoneWarning(MicrophoneWarning) = 0;
};

}  // namespace kestova
