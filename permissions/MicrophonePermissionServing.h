#pragma once

#include <functional>

#include "capture/MicrophoneWarning.h"

namespace kestova {

// The microphone's permission status and its request.
//
// Thread contract: authorizationStatus() may block (it asks the audio
// server) and is called off the main queue (the permission flow asks on its
// check queue); requestAccess is called on the main queue and its completion
// runs later as a task on the main queue, never inside requestAccess.
class MicrophonePermissionServing {
public:
    virtual ~MicrophonePermissionServing() = default;

    // A MicrophoneAuthorizationStatus value (PermissionModel.h).
    virtual int authorizationStatus() = 0;
    // Whether the default input, though it may be recorded, is no working
    // microphone: muted at the server, or the monitor of an output. Asked
    // beside authorizationStatus(), off the main queue; silence is not
    // judged here.
    virtual MicrophoneWarning deviceWarning() { return MicrophoneWarning::none; }
    // Called once, on the main queue: from now on, each time the device
    // warning changes (muted, unmuted, the microphone gone or back),
    // onChanged runs with the new one on the main queue. Does nothing where
    // the platform cannot tell.
    virtual void watchDeviceWarning(std::function<void(MicrophoneWarning)> onChanged) { (void)onChanged; }
    virtual void requestAccess(std::function<void()> completion) = 0;
};

}  // namespace kestova
