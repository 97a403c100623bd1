#pragma once

#include "core/Scheduler.h"
#include "permissions/AudioPlatformFactory.h"

namespace kestova {

// Where no request function exists, a short real capture of system audio is
// the request (it is what would make a consent prompt appear), and the tap
// probe afterwards decides the answer.
//
// Thread contract: triggerPrompt() blocks its caller for about 0.35 s (on the
// scheduler's clock) and must not run on the main queue; probe() blocks for
// one bounded server round trip. No state: any thread.
class SystemAudioPermissionFallback {
public:
    explicit SystemAudioPermissionFallback(Scheduler& scheduler,
                                           AudioPlatformFactory makePlatform = pulseAudioPlatformFactory());

    void triggerPrompt();
    bool probe();

private:
    Scheduler& scheduler_;
    AudioPlatformFactory makePlatform_;
};

}  // namespace kestova
