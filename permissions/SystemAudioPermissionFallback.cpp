/*
 * Requests audio access by briefly running a real capture, and probes the tap on a separate
 * platform object.
 */
#include "permissions/SystemAudioPermissionFallback.h"

#include <chrono>

#include "capture/SystemAudioCapturePipeline.h"
#include "platform/audio/AudioPermissions.h"

namespace kestova {

SystemAudioPermissionFallback::SystemAudioPermissionFallback(Scheduler& scheduler, AudioPlatformFactory makePlatform)
    : scheduler_(scheduler), makePlatform_(std::move(makePlatform)) {}

void SystemAudioPermissionFallback::triggerPrompt() {
    auto pipeline = SystemAudioCapturePipeline::make(scheduler_, makePlatform_());
    pipeline->configure(32768, 1.0f, 1.0f);
    pipeline->start();  // its samples are not consumed
    // The capture has to stay open for a while; without this wait stop() would follow start() at
    // once.
    scheduler_.clock().sleepFor(std::chrono::milliseconds(350));
    pipeline->stop();
}

bool SystemAudioPermissionFallback::probe() {
    auto platform = makePlatform_();
    return probeSystemAudioTap(*platform);
}

}  // namespace kestova
