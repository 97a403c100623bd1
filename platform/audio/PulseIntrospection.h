#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioPlatform.h"

namespace kestova {

class PulseConnection;

// The server's devices as the shared connection reads them, and the one
// device setting the platform writes (a source's volume).
//
// Threads: the reads and the write block their caller up to the bridge's
// limit and may not run on the audio thread; readDefaultDevices runs on the
// audio thread, on a context of the caller's. A value that only holds the
// connection: make one wherever it is needed.
class PulseIntrospection {
public:
    using DefaultsHandler = std::function<void(Expected<DefaultAudioDevices, AudioPlatformError>)>;

    explicit PulseIntrospection(std::shared_ptr<PulseConnection> connection);

    Expected<DefaultAudioDevices, AudioPlatformError> defaultDevices() const;
    Expected<AudioDeviceInfo, AudioPlatformError> source(const std::string& name) const;
    // The name of the source that records what the sink plays.
    Expected<std::string, AudioPlatformError> monitorOfSink(const std::string& sinkName) const;
    // Every channel of the source to the scalar volume (clamped to 0...1).
    Expected<Done, AudioPlatformError> setSourceVolume(const std::string& name, float scalar) const;

    // The default devices read on context; `then` gets them or the error.
    // cancelSlot as for readValue.
    static void readDefaultDevices(pa_context* context, std::function<void()>& cancelSlot, DefaultsHandler then);
    // The error of a server information read that brought none.
    static AudioPlatformError noServerInformation();

private:
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace kestova
