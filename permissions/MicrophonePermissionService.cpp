#include "permissions/MicrophonePermissionService.h"

#include <mutex>

#include "permissions/PermissionModel.h"
#include "platform/audio/AudioPermissions.h"
#include "platform/audio/PulseAudioPlatform.h"

namespace kestova {

AudioPlatformFactory pulseAudioPlatformFactory() {
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<AudioPlatform> platform;
    };
    return [shared = std::make_shared<Shared>()] {
        std::lock_guard lock(shared->mutex);
        if (!shared->platform) shared->platform = std::make_shared<PulseAudioPlatform>();
        return shared->platform;
    };
}

namespace {

int statusOf(const AudioPlatformFactory& makePlatform) {
    auto platform = makePlatform();
    switch (microphonePermission(*platform)) {
        case MicrophonePermission::granted: return MicrophoneAuthorizationStatus::authorized;
        case MicrophonePermission::denied: return MicrophoneAuthorizationStatus::denied;
        case MicrophonePermission::undetermined: break;
    }
    return MicrophoneAuthorizationStatus::notDetermined;
}

}  // namespace

MicrophonePermissionService::MicrophonePermissionService(std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler,
                                                         AudioPlatformFactory makePlatform)
    : mainQueue_(std::move(mainQueue)), scheduler_(scheduler), makePlatform_(std::move(makePlatform)) {}

int MicrophonePermissionService::authorizationStatus() {
    return statusOf(makePlatform_);
}

MicrophoneWarning MicrophonePermissionService::deviceWarning() {
    auto source = makePlatform_()->defaultSource();
    if (!source) return MicrophoneWarning::none;
    return microphoneWarningFor(source->isMonitor, source->muted, /*silent=*/false);
}

void MicrophonePermissionService::requestAccess(std::function<void()> completion) {
    // Even the status is a server round trip: all of it off the main queue.
    // Nothing to ask on Linux: while the status is not determined, check once
    // more (a server may just have come up); the flow reads the status afresh
    // afterwards.
    scheduler_.globalQueue(Scheduler::QualityOfService::userInitiated)
        .async([makePlatform = makePlatform_, mainQueue = mainQueue_, completion = std::move(completion)] {
            if (statusOf(makePlatform) == MicrophoneAuthorizationStatus::notDetermined) statusOf(makePlatform);
            mainQueue->async(completion);
        });
}

}  // namespace kestova
