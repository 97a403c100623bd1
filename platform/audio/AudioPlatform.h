#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Expected.h"

namespace kestova {

// Rate and channel count of a device or stream. A rate that is not a positive
// finite number, or 0 channels, is a transient format.
struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;

    bool operator==(const AudioFormat&) const = default;
};

// What the audio server answered when an operation failed: its error code
// (printed as the operation's status) and a readable text.
struct AudioPlatformError {
    int code = 0;
    std::string message;
    // The server refused the client (a permission problem, not a transient one).
    bool accessDenied = false;
};

struct AudioDeviceInfo {
    std::string name;
    AudioFormat format;
    // The server's own sample format code, logged beside the format.
    std::uint32_t formatCode = 0;
    bool isBluetooth = false;
    // Average volume as a scalar (1.0 = full); absent without volume control.
    std::optional<float> volume;
    // Muted at the server: a record stream on it delivers silence.
    bool muted = false;
    // A source that records what a sink plays (its monitor), not a microphone.
    bool isMonitor = false;
};

struct DefaultAudioDevices {
    std::string sourceName;
    std::string sinkName;

    bool operator==(const DefaultAudioDevices&) const = default;
};

// Captured frames, interleaved float32, handed over on the platform's audio
// thread. The pointer is valid only during the call.
using AudioBlockHandler = std::function<void(const float* interleaved, std::size_t frames, const AudioFormat& format)>;
// The stream died under us (server gone, device removed); audio thread.
using AudioStreamFailureHandler = std::function<void(const AudioPlatformError& error)>;

// A record stream, created connected but paused. Destroying it disconnects
// it; once the destructor returns no handler runs any more.
class AudioRecordStream {
public:
    virtual ~AudioRecordStream() = default;

    // The format the server actually records in, now that it is connected.
    virtual AudioFormat format() const = 0;
    // Installs the handlers and lets audio flow.
    virtual Expected<Done, AudioPlatformError> start(AudioBlockHandler onBlock, AudioStreamFailureHandler onFailure) = 0;
};

// A live registration for server change events; destroying it unregisters.
class AudioServerSubscription {
public:
    virtual ~AudioServerSubscription() = default;
};

// What the capture pipelines, the device monitor and the volume controller
// need from the audio server. Calls block the caller for a bounded time and
// answer with an error when the server is gone; none may be made from the
// platform's audio thread.
class AudioPlatform {
public:
    virtual ~AudioPlatform() = default;

    virtual Expected<AudioDeviceInfo, AudioPlatformError> defaultSource() = 0;
    // The monitor source of the default sink (what the speakers play).
    virtual Expected<AudioDeviceInfo, AudioPlatformError> defaultSinkMonitor() = 0;

    // A float32 record stream on the named source in the given rate and
    // channel count, asking for blocks of fragmentFrames frames.
    virtual Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> createRecordStream(
        const std::string& sourceName, AudioFormat format, std::size_t fragmentFrames) = 0;

    // Sets every channel of the named source to the scalar volume.
    virtual Expected<Done, AudioPlatformError> setSourceVolume(const std::string& sourceName, float scalar) = 0;

    // onDefaults runs on the platform's thread with the default devices as
    // they stood when the subscription began, then again after each server
    // change event, read on the subscription's own connection (PipeWire's
    // pulse server keeps a view of the graph per client, and another
    // connection's may not have caught up with the change yet). onLost runs
    // there once if the subscription's connection dies (the server went
    // away), after which it reports nothing more. Neither may call back into
    // the platform there. Fails if the server does not answer both.
    using DefaultDevicesHandler = std::function<void(const DefaultAudioDevices&)>;
    virtual Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeDefaultDevices(
        DefaultDevicesHandler onDefaults, std::function<void()> onLost) = 0;

    // onChanged runs on the platform's thread after each change of a source
    // (muted, volume, added, removed) or of the default devices, on a
    // connection of its own; the subscriber reads what it needs afresh
    // elsewhere. onLost as above. Neither may call back into the platform
    // there. A platform without it answers with an error.
    virtual Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeSourceChanges(
        std::function<void()> onChanged, std::function<void()> onLost) {
        (void)onChanged;
        (void)onLost;
        return Unexpected{AudioPlatformError{0, "source changes are not reported", false}};
    }
};

}  // namespace kestova
