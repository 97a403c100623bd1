#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// microphone passes unchanged, as late. Where a reference is missing (the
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
    void processFrame(bool hasReference);

    std::unique_ptr<webrtc::AudioProcessing> engine_;
    // Input not yet a whole frame: microphone samples, and as many reference
    // samples as were given for them (the rest of the frame has none).
    void holdReferenceBack(std::size_t frames);

    std::vector<std::int16_t> micFrame_;
    std::vector<std::int16_t> referenceFrame_;
    std::size_t referencedSamples_ = 0;
    // Processed microphone audio waiting to go out (starts with one frame of silence).
    std::vector<std::int16_t> output_;
    std::size_t outputRead_ = 0;
    bool engaged_ = false;
    EchoDelayFinder delayFinder_;
    // The reference held back by a whole number of frames.
    std::deque<std::int16_t> referenceDelay_;
    std::size_t referenceDelayFrames_ = 0;
    // The microphone as it came, held back by the engine's latency.
    std::deque<std::int16_t> directDelay_;
};

}  // namespace kestova
