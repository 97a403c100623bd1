#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "capture/AudioSampleSource.h"

namespace kestova {

// The data path of the mixed capture: microphone chunks wait in a pending
// buffer, and every system-audio chunk takes as many microphone bytes
// (silence where the microphone is behind) and goes out as their saturated
// sum. The system audio is the output's clock. Nothing goes out until the
// microphone is live: it has delivered a non-zero sample, or it is muted at
// its source, since its last restart.
//
// A plain value with no queue, clock or thread: its owner serialises the
// calls and passes in the time of each event (monotonic nanoseconds; a time
// of 0 counts as no time at all).
class CaptureMixer {
public:
    using TimeNs = std::uint64_t;

    // Microphone audio waits only while the system audio has delivered within this.
    static constexpr std::chrono::milliseconds systemAudioIdleThreshold{500};

    explicit CaptureMixer(bool hasSystemAudioSource) : hasSystemAudioSource_(hasSystemAudioSource) {}

    // A microphone chunk that arrived at `now`. mutedAtSource: the device is
    // muted at the audio server, so its zeros are the user's choice.
    void addMicrophone(const PcmChunk& chunk, TimeNs now, bool mutedAtSource);

    struct Output {
        PcmChunk chunk;
        // The first chunk since the last restart of either source.
        bool isFirstOfRun = false;
    };
    // A system-audio chunk that arrived at `now`: the chunk to emit, if any.
    std::optional<Output> mixSystemAudio(const PcmChunk& chunk, TimeNs now);

    // The first `requested` bytes (rounded down to whole samples) of the
    // pending microphone audio, padded with silence when it holds fewer.
    PcmChunk takeMicrophoneBytes(std::size_t requested);

    // A source (re)starts: its times are forgotten, the pending audio dropped.
    void restartMicrophone();
    void restartSystemAudio();
    // Start and stop: everything forgotten.
    void reset();
    // The microphone restarts without a system-audio source to mix with.
    void dropPendingMicrophone() { pending_.clear(); }

    // How long ago each source last delivered; absent when it has not since
    // its restart (the microphone: or has not been live since then).
    std::optional<std::chrono::nanoseconds> microphoneAge(TimeNs now) const;
    std::optional<std::chrono::nanoseconds> systemAudioAge(TimeNs now) const;

    std::size_t pendingBytes() const { return pending_.size(); }

private:
    const bool hasSystemAudioSource_;
    PcmChunk pending_;
    std::optional<TimeNs> lastMicrophoneTime_;
    std::optional<TimeNs> lastLiveMicrophoneTime_;
    std::optional<TimeNs> lastSystemAudioTime_;
    bool firstOutputProduced_ = false;
};

}  // namespace kestova
