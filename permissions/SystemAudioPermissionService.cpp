/*
 * Asks the audio server whether system audio may be recorded, and answers a request by running a
 * short capture in place of a consent call. The preflight makes a fresh platform from the factory
 * for each question, while prompt and probe go through one shared fallback object.
 */
#include "permissions/SystemAudioPermissionService.h"

#include "core/PostTaskAndReply.h"
#include "platform/audio/AudioPermissions.h"

namespace kestova {

// The fallback gets the member makePlatform_, not the parameter, which has been moved from by
// then; this needs makePlatform_ declared before fallback_.
SystemAudioPermissionService::SystemAudioPermissionService(std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler,
                                                           AudioPlatformFactory makePlatform)
    : mainQueue_(std::move(mainQueue)),
      scheduler_(scheduler),
      makePlatform_(std::move(makePlatform)),
      fallback_(std::make_shared<SystemAudioPermissionFallback>(scheduler, makePlatform_)) {}

SystemAudioAuthorizationState SystemAudioPermissionService::authorizationState() {
    auto platform = makePlatform_();
    switch (systemAudioPermission(*platform)) {
        case SystemAudioPermission::granted: return SystemAudioAuthorizationState::granted;
        case SystemAudioPermission::denied: return SystemAudioAuthorizationState::denied;
        case SystemAudioPermission::undetermined: break;
    }
    return SystemAudioAuthorizationState::unknown;
}

// The capture holds the fallback itself, so it can finish after the service is gone.
void SystemAudioPermissionService::requestAccess(
    std::function<void(std::optional<SystemAudioAuthorizationState>)> completion) {
    // The capture blocks for about 0.35 s: off the main queue, so the window
    // keeps drawing meanwhile.
    postTaskAndReply(
        scheduler_.globalQueue(Scheduler::QualityOfService::userInitiated), mainQueue_, std::weak_ptr(requests_),
        [fallback = fallback_] { fallback->triggerPrompt(); },
        [completion = std::move(completion)](Requests&) { completion(std::nullopt); });
}

bool SystemAudioPermissionService::fallbackProbeGranted() {
    return fallback_->probe();
}

}  // namespace kestova
