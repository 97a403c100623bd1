#pragma once

#include <functional>
#include <optional>

#include "permissions/PermissionModel.h"

namespace kestova {

// Whether system audio may be recorded, and its request.
//
// Thread contract: authorizationState() and fallbackProbeGranted() may block
// (they ask the audio server) and are called off the main queue (the
// permission flow asks on its check queue); requestAccess is called on the
// main queue and its completion runs later as a task on the main queue, never
// inside requestAccess.
class SystemAudioPermissionServing {
public:
    virtual ~SystemAudioPermissionServing() = default;

    // The preflight.
    virtual SystemAudioAuthorizationState authorizationState() = 0;
    // The answer is absent when no request could be made and the fallback
    // prompt (a short real capture) ran instead; the flow then probes.
    virtual void requestAccess(std::function<void(std::optional<SystemAudioAuthorizationState>)> completion) = 0;
    // The tap probe after the fallback prompt.
    virtual bool fallbackProbeGranted() = 0;
};

}  // namespace kestova
