#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/AudioSampleSource.h"
#include "capture/MicrophoneDriftController.h"
#include "capture/MicrophoneEchoCanceller.h"
#include "capture/ResamplingSampleQueue.h"

namespace kestova {

// The data path of the mixed capture: microphone chunks wait in a pending
// buffer, and every system-audio chunk takes as many microphone samples
// (silence where the microphone is behind) and goes out as their saturated
// sum. The system audio is the output's clock. Nothing goes out until the
// microphone is live: it has delivered a non-zero sample, or it is muted at
// its source, since its last restart.
//
// The two sources run on clocks of their own, so over a long session the
// microphone delivers a little more or less than the system audio takes. A
// MicrophoneDriftController holds its delay near a target (the wait between
// its deliveries and 30 ms) by reading the microphone a little faster or
// slower (a ResamplingSampleQueue); while that rate is exactly 1 the
// microphone's samples go out unchanged. When the pending audio has run dry (a microphone
// that stopped, or the start of a run) the microphone's next audio starts
// behind enough silence to be at the target again, instead of running dry
// chunk after chunk; a backlog before a run's first output is dropped down
// to the target. As a last resort, pending audio beyond
// pendingMicrophoneLimit (a stalled clock, a jump) is dropped from its oldest
// end down to the target, with one log line; the buffer never grows past it.
//
// With an echo canceller set, the microphone's share of each output chunk
// first passes through it, with that system-audio chunk as its reference:
// the two are aligned here, just before they are summed. The canceller
// outlives the sources' restarts (it keeps what it has learnt of the room)
// and is only set and taken by the owner.
//
// A plain value with no queue, clock or thread: its owner serialises the
// calls and passes in the time of each event (monotonic nanoseconds; a time
// of 0 counts as no time at all).
class CaptureMixer {
public:
    using TimeNs = std::uint64_t;

    // Microphone audio waits only while the system audio has delivered within this.
    static constexpr std::chrono::milliseconds systemAudioIdleThreshold{500};

    // The most microphone audio that ever waits.
    static constexpr std::chrono::milliseconds pendingMicrophoneLimit{1000};

    explicit CaptureMixer(bool hasSystemAudioSource);

    // A microphone chunk that arrived at `now`. mutedAtSource: the device is
    // muted at the audio server, so its zeros are the user's choice.
    void addMicrophone(const PcmChunk& chunk, TimeNs now, bool mutedAtSource);

    struct Output {
        PcmChunk chunk;
        // The first chunk since the last restart of either source.
        bool isFirstOfRun = false;
    };
    // A system-audio chunk that arrived at `now`: the chunk to emit, if any.
    // The microphone's share is added into the chunk itself, which goes out
    // as the output.
    std::optional<Output> mixSystemAudio(PcmChunk chunk, TimeNs now);

    // The next `requested` bytes (rounded down to whole samples) of the
    // pending microphone audio, read at the drift-corrected rate and padded
    // with silence when it holds too little.
    PcmChunk takeMicrophoneBytes(std::size_t requested);

    // A source (re)starts: its times are forgotten, the pending audio dropped.
    void restartMicrophone();
    void restartSystemAudio();
    // Start and stop: everything forgotten.
    void reset();
    // The microphone restarts without a system-audio source to mix with.
    void dropPendingMicrophone();

    // The echo canceller of the microphone's share; none: it goes out as read.
    void setEchoCanceller(std::unique_ptr<MicrophoneEchoCanceller> canceller) { echoCanceller_ = std::move(canceller); }
    std::unique_ptr<MicrophoneEchoCanceller> takeEchoCanceller() { return std::move(echoCanceller_); }

    // Age of a stored time at `now`; a time that is absent or zero is no time at all.
    static std::optional<std::chrono::nanoseconds> ageOf(const std::optional<TimeNs>& time, TimeNs now);

    // How long ago each source last delivered; absent when it has not since
    // its restart (the microphone: or has not been live since then).
    std::optional<std::chrono::nanoseconds> microphoneAge(TimeNs now) const;
    std::optional<std::chrono::nanoseconds> systemAudioAge(TimeNs now) const;

    // Whole samples of microphone audio waiting, in bytes.
    std::size_t pendingBytes() const { return 2 * pending_.waiting(); }
    // The memory the pending audio may ever use, in bytes, fixed at construction.
    std::size_t pendingCapacityBytes() const { return 2 * pending_.capacity(); }
    // The microphone's current reading rate correction.
    double microphoneCorrectionPpm() const { return drift_.correctionPpm(); }

private:
    void restartDriftCorrection();
    void dropStartBacklog();
    std::size_t holdPendingWithinLimit(std::size_t incomingSamples);

    const bool hasSystemAudioSource_;
    ResamplingSampleQueue pending_;
    MicrophoneDriftController drift_;
    // The pending audio ran dry: the next microphone audio resumes at the target.
    bool resumeAtTarget_ = false;
    // A drop of the oldest audio since the last take.
    bool droppedSinceTake_ = false;
    // When the newest pending microphone audio arrived.
    std::optional<TimeNs> lastPendingArrival_;
    std::size_t lastTakeSamples_ = 0;
    std::optional<TimeNs> lastMicrophoneTime_;
    std::optional<TimeNs> lastLiveMicrophoneTime_;
    std::optional<TimeNs> lastSystemAudioTime_;
    bool firstOutputProduced_ = false;
    std::unique_ptr<MicrophoneEchoCanceller> echoCanceller_;
};

}  // namespace kestova
