/*
 * Finds out whether recording is allowed by trying it: a device lookup, then a record stream that
 * is created but not started, with the first failure deciding the answer. The overloads without a
 * platform build a temporary PulseAudioPlatform and hand it to the others.
 */
#include "platform/audio/AudioPermissions.h"

#include "platform/audio/PulseAudioPlatform.h"

namespace kestova {

namespace {
// Shapes the request only, since the stream stays paused: for a stereo float32 device it comes to
// 2048 * 8 = 16384 bytes per fragment.
constexpr std::size_t kProbeFragmentFrames = 2048;
}

MicrophonePermission microphonePermission(AudioPlatform& platform) {
    auto source = platform.defaultSource();
    if (!source) return source.error().accessDenied ? MicrophonePermission::denied : MicrophonePermission::undetermined;
    auto stream = platform.createRecordStream(source->name, source->format, kProbeFragmentFrames);
    if (!stream) return stream.error().accessDenied ? MicrophonePermission::denied : MicrophonePermission::undetermined;
    // Opening was the whole test; returning destroys the stream, which disconnects it while the
    // platform still exists.
    return MicrophonePermission::granted;
}

MicrophonePermission microphonePermission() {
    PulseAudioPlatform platform;
    return microphonePermission(platform);
}

SystemAudioPermission systemAudioPermission(AudioPlatform& platform) {
    auto monitor = platform.defaultSinkMonitor();
    if (!monitor) {
        return monitor.error().accessDenied ? SystemAudioPermission::denied : SystemAudioPermission::undetermined;
    }
    auto stream = platform.createRecordStream(monitor->name, monitor->format, kProbeFragmentFrames);
    if (!stream) {
        return stream.error().accessDenied ? SystemAudioPermission::denied : SystemAudioPermission::undetermined;
    }
    return SystemAudioPermission::granted;
}

SystemAudioPermission systemAudioPermission() {
    PulseAudioPlatform platform;
    return systemAudioPermission(platform);
}

bool probeSystemAudioTap(AudioPlatform& platform) {
    auto monitor = platform.defaultSinkMonitor();
    if (!monitor) return !monitor.error().accessDenied;
    auto stream = platform.createRecordStream(monitor->name, monitor->format, kProbeFragmentFrames);
    if (!stream) return !stream.error().accessDenied;
    return true;
}

bool probeSystemAudioTap() {
    PulseAudioPlatform platform;
    return probeSystemAudioTap(platform);
}

}  // namespace kestova
