#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture/AudioSampleSource.h"

namespace kestova {

// The microphone gain on a converted 16-bit sample: scaled in 32-bit floating
// point, limited to full scale and truncated toward zero, so -32768 never
// comes out.
std::int16_t applyMicrophoneGain(std::int16_t sample, float gain);

// Folds interleaved frames to one channel (the mean of each frame's samples)
// and applies the system-audio gain. A gain of exactly 1.0 leaves the values
// unclamped; any other gain clamps them to -1.0...1.0. Writes frames values.
void foldToMono(const float* interleaved, std::size_t frames, std::uint32_t channels, float gain, float* mono);

// Float samples (full scale 1.0) to 16-bit, rounded, limited to +-32767.
std::int16_t floatToPcm16(float value);

// Little-endian 16-bit samples as a chunk.
PcmChunk makePcmChunk(std::span<const std::int16_t> samples);

// Float samples rounded as floatToPcm16 straight into a chunk; with a
// microphone gain, each rounded sample then passes applyMicrophoneGain. One
// pass, one buffer: the chunk that travels on.
PcmChunk makePcmChunk(std::span<const float> samples);
PcmChunk makePcmChunk(std::span<const float> samples, float microphoneGain);

// Rates the way the log lines print them: "48000.0", "44100.5", "nan".
std::string formatAudioRate(double rate);

}  // namespace kestova
