#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/AudioSampleSource.h"

namespace kestova {

// Tells when a microphone has delivered nothing but digital zeros for
// silenceLimit: a live microphone's noise floor is never exactly zero, so a
// long run of zeros means the voice is lost somewhere before us (a switched-
// off or broken device, a muted hardware input the server does not know of).
// It counts the consecutive zero samples and measures the run against the
// time passed in with each chunk; a single non-zero sample ends the run.
//
// A plain value with no queue, clock or thread: its owner serialises the
// calls and passes in the time of each chunk (monotonic nanoseconds).
class MicrophoneSilenceDetector {
public:
    using TimeNs = std::uint64_t;

    static constexpr std::chrono::seconds silenceLimit{10};

    // A microphone chunk that arrived at `now`. True when it changed
    // isSilent().
    bool add(const PcmChunk& chunk, TimeNs now);
    // The zero run has lasted silenceLimit, by the clock and by the samples.
    bool isSilent() const { return silent_; }
    // Consecutive zero samples up to the last chunk.
    std::size_t zeroSamples() const { return zeroSamples_; }
    // Forgets the run (a new recording, a new microphone).
    void reset();

private:
    std::size_t zeroSamples_ = 0;
    // When the run's first zero chunk arrived, less its own length.
    std::optional<TimeNs> runStart_;
    bool silent_ = false;
};

}  // namespace kestova
