#pragma once

#include <memory>

#include "core/Scheduler.h"
#include "permissions/AudioPlatformFactory.h"
#include "permissions/SystemAudioPermissionFallback.h"
#include "permissions/SystemAudioPermissionServing.h"

namespace kestova {

// System audio is the default sink's monitor. The preflight is the tap probe
// itself, told apart in three: the monitor opens for recording → granted;
// the server refuses access → denied; no server or no default sink →
// unknown. No request function exists on Linux, so every request takes the
// fallback path: the short real capture, then the answer "none" so the flow
// probes.
//
// Thread contract: authorizationState() and fallbackProbeGranted() block for
// a bounded server round trip on the calling thread, which is not the main
// queue's. requestAccess is called on the main queue: the fallback capture
// runs off it, and the completion is posted to the main queue afterwards; a
// completion still due when the service is destroyed is dropped.
class SystemAudioPermissionService final : public SystemAudioPermissionServing {
public:
    SystemAudioPermissionService(std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler,
                                 AudioPlatformFactory makePlatform = pulseAudioPlatformFactory());

    SystemAudioAuthorizationState authorizationState() override;
    void requestAccess(std::function<void(std::optional<SystemAudioAuthorizationState>)> completion) override;
    bool fallbackProbeGranted() override;

private:
    // What requests in flight hold weakly, so that none completes for a
    // service that is gone.
    struct Requests {};

    std::shared_ptr<TaskQueue> mainQueue_;
    Scheduler& scheduler_;
    AudioPlatformFactory makePlatform_;
    std::shared_ptr<SystemAudioPermissionFallback> fallback_;
    std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

}  // namespace kestova
