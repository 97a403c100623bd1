/*
 * Turns two permission queries into at most one loss report per session. The timer only runs the
 * check its owner passes to start(); asking takeLoss() is up to that check.
 */
#include "websocket/RecordingPermissionWatch.h"

namespace kestova {

void RecordingPermissionWatch::beginSession() {
    // Both, whatever the hello asked to include: the mix always takes both.
    requiresMicPermission_ = true;
    requiresSystemAudioPermission_ = true;
    lossReported_ = false;
}

void RecordingPermissionWatch::start(const std::shared_ptr<TaskQueue>& queue, Task check) {
    if (timer_) return;
    timer_ = std::make_unique<RepeatingTimer>();
    timer_->start(queue, kFirstCheckDelay, kCheckInterval, std::move(check));
}

void RecordingPermissionWatch::stop() {
    if (!timer_) return;
    timer_->cancel();
    // A null timer_ lets start() run again.
    timer_.reset();
}

std::optional<CompanionPermissionsRevoked> RecordingPermissionWatch::takeLoss() {
    if (lossReported_) return std::nullopt;
    const bool micMissing = requiresMicPermission_ && queries_.microphonePermissionGranted &&
                            !queries_.microphonePermissionGranted();
    // Probed even when the microphone is already missing, so one report carries both losses; a
    // later call would be stopped by the latch.
    const bool systemAudioMissing = requiresSystemAudioPermission_ && queries_.probeSystemAudioTap &&
                                    !queries_.probeSystemAudioTap(kSystemAudioProbeTapName);
    if (!micMissing && !systemAudioMissing) return std::nullopt;
    lossReported_ = true;
    return CompanionPermissionsRevoked{micMissing, systemAudioMissing};
}

}  // namespace kestova
