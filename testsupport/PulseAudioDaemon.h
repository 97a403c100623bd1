#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

namespace kestova::testing {

// A private PulseAudio server for tests that need real audio. It runs in its
// own temporary runtime directory, home and configuration, so it never
// touches a user's server, and points this process's libpulse at itself
// (PULSE_SERVER) for as long as it lives.
//
// Devices: two null sinks, "speaker" (the default sink, a tone playing into
// it) and "microphone" (a second tone playing into it), and a source
// "microphone_input" over the microphone sink's monitor, which is the
// default source and has its own volume.
class PulseAudioDaemon {
public:
    static constexpr const char* kSpeakerSink = "speaker";
    static constexpr const char* kMicrophoneSink = "microphone";
    static constexpr const char* kMicrophoneSource = "microphone_input";

    struct Tones {
        double speakerHz = 660;
        double microphoneHz = 1500;
    };

    // Starts the server; throws std::runtime_error (with its log) when it
    // does not come up within the wait.
    explicit PulseAudioDaemon(Tones tones);
    PulseAudioDaemon() : PulseAudioDaemon(Tones{}) {}
    // Kills the server if it still runs and removes its files.
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    const Tones& tones() const { return tones_; }
    const std::filesystem::path& directory() const { return directory_.path(); }
    std::string serverAddress() const;
    bool isRunning();

    // Starts it again after stop() or kill(), with the same devices.
    void start();
    // Ends it with SIGTERM, SIGKILL if it lingers.
    void stop();
    // Ends it at once (SIGKILL), as a crashing server would.
    void kill();

    // pactl against this server; its standard output, or an error text.
    Expected<std::string, std::string> pactl(const std::vector<std::string>& arguments);
    void setDefaultSink(const std::string& name);
    void setDefaultSource(const std::string& name);
    // A further null sink, and a source over its monitor named name + "_input".
    void addNullSink(const std::string& name);
    // Source volume as a percentage, as pactl reports it for the first channel.
    int sourceVolumePercent(const std::string& name);
    void setSourceVolumePercent(const std::string& name, int percent);

private:
    void waitUntilReady();
    void reap(std::chrono::milliseconds limit);
    std::string log() const;

    Tones tones_;
    TemporaryDirectory directory_;
    std::unique_ptr<ScopedEnvironmentVariable> serverVariable_;
    pid_t pid_ = -1;
};

}  // namespace kestova::testing
