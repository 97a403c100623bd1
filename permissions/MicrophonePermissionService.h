#pragma once

#include <chrono>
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
// queue; a completion still due when the service is destroyed is dropped.
class MicrophonePermissionService final : public MicrophonePermissionServing {
public:
    MicrophonePermissionService(std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler,
                                AudioPlatformFactory makePlatform = pulseAudioPlatformFactory());

    int authorizationStatus() override;
    // The default source as the server describes it: none when there is
    // none or the server does not answer.
    MicrophoneWarning deviceWarning() override;
    // On a queue of its own: subscribes to the server's source changes and
    // reads the warning again 300 ms after the last of a burst (a volume
    // slider sends many); a lost server is subscribed to again every 5 s.
    void watchDeviceWarning(std::function<void(MicrophoneWarning)> onChanged) override;
    ~MicrophonePermissionService() override;

    static constexpr std::chrono::milliseconds kDeviceChangeDebounce{300};
    static constexpr std::chrono::seconds kResubscribeInterval{5};
    void requestAccess(std::function<void()> completion) override;

private:
    struct DeviceWatch;
    // What requests in flight hold weakly, so that none completes for a
    // service that is gone.
    struct Requests {};

    std::shared_ptr<TaskQueue> mainQueue_;
    Scheduler& scheduler_;
    AudioPlatformFactory makePlatform_;
    std::shared_ptr<DeviceWatch> deviceWatch_;
    std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

}  // namespace kestova
