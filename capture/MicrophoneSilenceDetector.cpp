#include "capture/MicrophoneSilenceDetector.h"

#include <algorithm>

namespace kestova {

namespace {

constexpr std::size_t kLimitSamples =
    static_cast<std::size_t>(MicrophoneSilenceDetector::silenceLimit.count()) * AudioSampleSource::kOutputSampleRate;
constexpr std::uint64_t kLimitNs =
    static_cast<std::uint64_t>(std::chrono::nanoseconds(MicrophoneSilenceDetector::silenceLimit).count());
constexpr std::uint64_t kNsPerSample = 1'000'000'000ULL / AudioSampleSource::kOutputSampleRate;

}  // namespace

bool MicrophoneSilenceDetector::add(const PcmChunk& chunk, TimeNs now) {
    const bool wasSilent = silent_;
    const std::size_t samples = chunk.size() / 2;
    const bool allZero = std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(samples * 2),
                                     [](std::uint8_t byte) { return byte == 0; });
    if (!allZero || samples == 0) {
        reset();
        return wasSilent;
    }
    if (!runStart_) {
        // The chunk's first sample was taken its own length before it arrived.
        const std::uint64_t length = samples * kNsPerSample;
        runStart_ = now > length ? now - length : 0;
    }
    zeroSamples_ += samples;
    // Both must agree: a burst of buffered zeros after a stall is not 10 s of
    // silence, nor is a trickle of a few zeros spread over 10 s.
    silent_ = zeroSamples_ >= kLimitSamples && now - *runStart_ >= kLimitNs;
    return silent_ != wasSilent;
}

void MicrophoneSilenceDetector::reset() {
    zeroSamples_ = 0;
    runStart_.reset();
    silent_ = false;
}

}  // namespace kestova
