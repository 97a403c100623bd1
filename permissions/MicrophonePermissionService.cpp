#include "permissions/MicrophonePermissionService.h"

#include "permissions/PermissionModel.h"
#include "platform/audio/AudioPermissions.h"
#include "platform/audio/PulseAudioPlatform.h"

namespace kestova {

AudioPlatformFactory pulseAudioPlatformFactory() {
    return [] { return std::make_shared<PulseAudioPlatform>(); };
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

void MicrophonePermissionService::requestAccess(std::function<void()> completion) {
    if (authorizationStatus() != MicrophoneAuthorizationStatus::notDetermined) {
        mainQueue_->async(std::move(completion));
        return;
    }
    // Nothing to ask on Linux: check once more (a server may just have come
    // up) off the main queue; the flow reads the status afresh afterwards.
    scheduler_.globalQueue(Scheduler::QualityOfService::userInitiated)
        .async([makePlatform = makePlatform_, mainQueue = mainQueue_, completion = std::move(completion)] {
            statusOf(makePlatform);
            mainQueue->async(completion);
        });
}

}  // namespace kestova
