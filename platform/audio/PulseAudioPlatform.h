#pragma once

#include <chrono>
#include <memory>

#include "platform/audio/AudioPlatform.h"

namespace kestova {

class PulseMainLoop;

// The audio platform over libpulse, which serves PulseAudio and PipeWire's
// pulse server alike. One threaded main loop runs the server connection and
// every stream made here. A lost server fails the streams (their failure
// handler reports it) and the next call connects again. Calls block their
// caller for a server round trip at least (a connection when there is none
// yet), so none may be made on the main queue (a new connection there is
// checked in debug builds).
class PulseAudioPlatform final : public AudioPlatform {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    explicit PulseAudioPlatform(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~PulseAudioPlatform() override;

    Expected<AudioDeviceInfo, AudioPlatformError> defaultSource() override;
    Expected<AudioDeviceInfo, AudioPlatformError> defaultSinkMonitor() override;
    Expected<DefaultAudioDevices, AudioPlatformError> defaultDevices() override;
    Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> createRecordStream(
        const std::string& sourceName, AudioFormat format, std::size_t fragmentFrames) override;
    Expected<Done, AudioPlatformError> setSourceVolume(const std::string& sourceName, float scalar) override;
    Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeServerChanges(
        std::function<void()> onServerChanged, std::function<void()> onLost) override;

private:
    std::shared_ptr<PulseMainLoop> loop_;
};

}  // namespace kestova
