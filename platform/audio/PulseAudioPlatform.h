#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include "platform/audio/AudioPlatform.h"

namespace kestova {

class PulseConnection;

// The audio platform over libpulse, which serves PulseAudio and PipeWire's
// pulse server alike, on an AsioPulseMainLoop.
//
// Threads: the server connection, every stream made here and every handler
// they call run on the audio thread: by default the audio data path's own
// thread (the audio strands' pool), so a captured fragment is read,
// converted and mixed on one thread without a wake-up in between. The calls
// of the interface hop there and block their caller until the server has
// answered (at most the timeout per round trip), so none may be made on the
// audio thread itself (such a call fails at once) nor on the main queue (a
// new connection there is checked in debug builds). Destroying a stream or
// a subscription waits for the audio thread to disconnect it (at most the
// timeout too, after which its handlers fall silent and the disconnect is
// left to that thread), except on the audio thread, where it happens in
// place.
//
// A lost server fails the streams (their failure handler reports it) and the
// next call connects again.
class PulseAudioPlatform final : public AudioPlatform {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    // On the audio data path's thread.
    explicit PulseAudioPlatform(std::chrono::milliseconds timeout = kDefaultTimeout);
    // On the executor's thread; it must run its handlers on one thread.
    explicit PulseAudioPlatform(boost::asio::any_io_executor executor,
                                std::chrono::milliseconds timeout = kDefaultTimeout);
    ~PulseAudioPlatform() override;

    Expected<AudioDeviceInfo, AudioPlatformError> defaultSource() override;
    Expected<AudioDeviceInfo, AudioPlatformError> defaultSinkMonitor() override;
    Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> createRecordStream(
        const std::string& sourceName, AudioFormat format, std::size_t fragmentFrames) override;
    Expected<Done, AudioPlatformError> setSourceVolume(const std::string& sourceName, float scalar) override;
    Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeSourceChanges(
        std::function<void()> onChanged, std::function<void()> onLost) override;
    Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeDefaultDevices(
        DefaultDevicesHandler onDefaults, std::function<void()> onLost) override;

private:
    // A connection of its own: the defaults to onDefaults, or (with
    // onSourceChanged set) every source or server change to onSourceChanged.
    Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribe(
        DefaultDevicesHandler onDefaults, std::function<void()> onSourceChanged, std::function<void()> onLost);

    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace kestova
