#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/AudioSampleSource.h"

namespace kestova {

// a + b clamped to the 16-bit range: the definition of one mixed sample.
constexpr std::int16_t saturatingAdd(std::int16_t a, std::int16_t b) {
    const int sum = int{a} + int{b};
    return static_cast<std::int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
}

// Adds sampleCount little-endian 16-bit samples of a and b into out, one
// saturating add per sample. out may be a or b. Uses SIMD where the target
// has it; the result is always that of mixSamplesScalar.
void mixSamples(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t sampleCount);

// The same, one sample at a time: the reference the fast path must equal.
void mixSamplesScalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t sampleCount);

// Mixes the common whole-sample part of two chunks: the result is
// min(length) rounded down to even bytes long, empty when that is 0.
PcmChunk mixPcm(const PcmChunk& microphone, const PcmChunk& systemAudio);

// The same mix written over systemAudio, which is cut to the result's
// length: the bytes equal mixPcm's, with no new buffer.
void mixPcmInto(const PcmChunk& microphone, PcmChunk& systemAudio);

}  // namespace kestova
