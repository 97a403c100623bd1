#pragma once

#include <memory>

#include "core/Scheduler.h"
#include "permissions/AudioPlatformFactory.h"
#include "permissions/MicrophonePermissionServing.h"

namespace kestova {

// A Linux desktop has no consent prompt for the microphone: the audio server
// either lets this client record or refuses it. authorized when the default
// source opens for recording, denied when the server refuses access, not
// determined when no server answers or it has no default source.
//
// Thread contract: authorizationStatus() asks the server (bounded by the
// platform's timeout) on the calling thread, which is not the main queue's.
// requestAccess, called on the main queue, checks off the main queue (twice
// when the status is not determined), then posts the completion to the main
// queue.
class MicrophonePermissionService final : public MicrophonePermissionServing {
public:
    MicrophonePermissionService(std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler,
                                AudioPlatformFactory makePlatform = pulseAudioPlatformFactory());

    int authorizationStatus() override;
    // The default source as the server describes it: none when there is
    // none or the server does not answer.
    MicrophoneWarning deviceWarning() override;
    void requestAccess(std::function<void()> completion) override;

private:
    std::shared_ptr<TaskQueue> mainQueue_;
    Scheduler& scheduler_;
    AudioPlatformFactory makePlatform_;
};

}  // namespace kestova
