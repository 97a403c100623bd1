#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"
#include "testsupport/TonePlayer.h"

namespace kestova::testing {

// The audio servers the companion meets on Linux desktops; both speak the
// PulseAudio protocol the companion uses.
enum class AudioServerKind {
    pulseAudio,  // PulseAudio itself
    pipeWire,    // PipeWire with WirePlumber and its pulse server
};

// For INSTANTIATE_TEST_SUITE_P: every kind, and test names ("PulseAudio", "PipeWire").
std::vector<AudioServerKind> allAudioServerKinds();
std::string audioServerTestName(const ::testing::TestParamInfo<AudioServerKind>& info);
// How GoogleTest prints a kind ("PulseAudio", "PipeWire").
void PrintTo(AudioServerKind kind, std::ostream* out);

// A private audio server for tests that need real audio. It runs in its own
// temporary runtime directory, home and configuration (PipeWire also on a
// session bus of its own), so it never touches a user's server, and points
// this process's libpulse at itself (PULSE_SERVER) for as long as it lives.
//
// Devices: two null sinks, "speaker" (the default sink, a tone playing into
// it) and "microphone" (a second tone playing into it; either may be left
// silent), and a source
// "microphone_input" over the microphone sink's monitor, which is the
// default source and has its own volume.
class PulseAudioDaemon {
public:
    static constexpr const char* kSpeakerSink = "speaker";
    static constexpr const char* kMicrophoneSink = "microphone";
    static constexpr const char* kMicrophoneSource = "microphone_input";

    // A tone of 0 Hz: silence.
    struct Tones {
        double speakerHz = 660;
        double microphoneHz = 1500;
    };

    // Starts the server; throws std::runtime_error (with its log) when it
    // does not come up within the wait.
    explicit PulseAudioDaemon(Tones tones, AudioServerKind kind = AudioServerKind::pulseAudio);
    explicit PulseAudioDaemon(AudioServerKind kind = AudioServerKind::pulseAudio) : PulseAudioDaemon(Tones{}, kind) {}
    // Kills the server if it still runs and removes its files.
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    AudioServerKind kind() const { return kind_; }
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
    // pactl, repeated for a while until the server accepts the request.
    Expected<std::string, std::string> pactlUntilAccepted(const std::vector<std::string>& arguments);
    void startPulseAudio();
    void startPipeWire();
    void startSessionBus();
    pid_t spawn(const std::string& name, std::vector<std::string> arguments);
    void waitForFile(const std::filesystem::path& path, const std::string& what);
    void waitUntilReady();
    void end(int signal);
    void endAll();
    static void reap(pid_t pid, std::chrono::milliseconds limit);
    std::string log() const;

    Tones tones_;
    AudioServerKind kind_;
    TemporaryDirectory directory_;
    std::unique_ptr<ScopedEnvironmentVariable> serverVariable_;
    // The server's processes in the order they started.
    std::vector<pid_t> pids_;
    pid_t sessionBusPid_ = -1;
    std::vector<std::unique_ptr<TonePlayer>> tonePlayers_;
};

}  // namespace kestova::testing
