#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/AudioSampleSource.h"
#include "capture/EchoDelayFinder.h"

namespace webrtc {
class AudioProcessing;
}

namespace kestova {

// Removes the remote party's voice, played on the speakers and picked up
// again by the microphone, from the microphone's audio, using the system
// audio (what the speakers play) as the far-end reference. The mixed stream
// then carries that voice once, from the system audio, instead of again
// 20-200 ms later through the room.
//
// webrtc-audio-processing's echo canceller at 16 kHz mono in 10 ms frames,
// delay-agnostic (it finds the room's delay itself) with the extended filter
// and its mildest suppression (the near end's voice matters more here than
// the last decibels of echo); noise suppression, gain control and the
// high-pass filter stay off, so the microphone keeps its level and
// everything else it carries. The engine's own delay search reaches about
// 150 ms; an EchoDelayFinder measures longer delays coarsely and the
// reference is held back by that much less 60 ms.
//
// Both signals come in on one timeline, already aligned and drift-corrected
// by the mix. The canceller works on whole frames and the engine adds 7 ms of
// its own, so the microphone always comes out kLatencySamples (17 ms) later
// than it went in; process() always returns as many samples as it was given.
// The engine's output is used only while its EchoDelayFinder hears the
// speaker come back in the microphone; until then (and with a headset) the
// microphone passes unchanged, as late, and past the session's first 2.5 s
// (until the finder's first verdicts: an echo usually starts with the
// session) the engine is not run at all, only the finder's loudness contours
// are. When the finder starts hearing the echo later, the engine starts on the
// last second of both signals, kept for that, and catches up with the present
// a few frames at a time; its output is used from then on. While the speaker has been silent for longer than an echo
// lasts, the engine rests too and, when the speaker plays again, first hears
// the last of that silence. Where a reference is missing (the
// reference given is shorter than the microphone audio), those frames pass
// unchanged too and the canceller's state is kept for when the reference
// returns: it never waits for it.
//
// A plain value with no queue or thread: its owner serialises the calls. Not
// copyable (it owns the engine).
class MicrophoneEchoCanceller {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr std::size_t kFrameSamples = kSampleRate / 100;
    // The engine's own delay at 16 kHz (its 4 ms blocks), measured.
    static constexpr std::size_t kEngineLatencySamples = 112;
    // How much later the microphone comes out than it went in: 17 ms.
    static constexpr std::size_t kLatencySamples = kFrameSamples + kEngineLatencySamples;

    MicrophoneEchoCanceller();
    ~MicrophoneEchoCanceller();
    MicrophoneEchoCanceller(const MicrophoneEchoCanceller&) = delete;
    MicrophoneEchoCanceller& operator=(const MicrophoneEchoCanceller&) = delete;

    // microphone: s16le mono; reference: the system audio of the same span,
    // s16le mono. Returns as many whole samples of microphone audio as
    // microphone holds, one frame late, with the echo of the reference removed.
    PcmChunk process(const PcmChunk& microphone, const PcmChunk& reference);

    // The engine's own figures, long-term averages since construction.
    struct Figures {
        int echoReturnLossDb = 0;             // ERL: far end against its echo in the microphone
        int echoReturnLossEnhancementDb = 0;  // ERLE: the echo against what is left of it
        int estimatedDelayMs = 0;             // the echo's delay behind the reference, as last found
    };
    // Absent while the canceller has never engaged: none of its output with
    // a far-end signal has gone out (nothing came back from the speaker, or
    // the engine could not be set up).
    std::optional<Figures> figures() const;

    // False when the engine could not be created: everything passes through.
    bool isAvailable() const { return engine_ != nullptr; }

private:
    // Frames with a reference the engine may still have to hear: the last
    // second, and as much again as the reference may be held back.
    static constexpr std::size_t kHistoryFrames = 100 + EchoDelayFinder::kMaxLagFrames;

    void processFrame(bool hasReference);
    // Keeps the whole frame just taken in and runs the engine as far as it
    // should; true when it has cancelled that very frame into cancelled_.
    bool cancelFrame();
    bool feedEngine(std::uint64_t frame, bool isCurrent);
    void holdReferenceBack(std::size_t frames);

    std::unique_ptr<webrtc::AudioProcessing> engine_;
    // Input not yet a whole frame: microphone samples, and as many reference
    // samples as were given for them (the rest of the frame has none).
    std::array<std::int16_t, kFrameSamples> micFrame_{};
    std::array<std::int16_t, kFrameSamples> referenceFrame_{};
    std::size_t micSamples_ = 0;
    std::size_t referencedSamples_ = 0;
    // The end of the last microphone frame, for the unchanged microphone as
    // late as the engine's output.
    std::array<std::int16_t, kEngineLatencySamples> directTail_{};
    // Processed microphone audio waiting to go out (starts with one frame of silence).
    std::vector<std::int16_t> output_;
    std::size_t outputRead_ = 0;
    bool engaged_ = false;
    EchoDelayFinder delayFinder_;

    // The frames with a reference, as they came, in rings of kHistoryFrames
    // indexed by their count: both signals and the reference's level.
    std::vector<std::int16_t> micHistory_;
    std::vector<std::int16_t> referenceHistory_;
    std::vector<double> referenceLevels_;
    std::uint64_t frames_ = 0;
    // The next frame the engine is to hear; frames_ when it is up to date.
    std::uint64_t engineNext_ = 0;
    // Since the engine last started, it has caught up with the present.
    bool engineCaughtUp_ = false;
    // Frames in a row whose held-back reference was silent.
    std::size_t silentReferenceFrames_ = 0;
    // The reference held back by a whole number of frames.
    std::size_t referenceDelayFrames_ = 0;
    std::array<std::int16_t, kFrameSamples> cancelled_{};
    bool cancelledHeardReference_ = false;
};

}  // namespace kestova
