#include "capture/AudioSampleConversion.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "capture/PcmSampleBytes.h"

namespace kestova {

std::int16_t applyMicrophoneGain(std::int16_t sample, float gain) {
    const float value = static_cast<float>(sample) / 32767.0f * gain;
    // A NaN product fails the comparison and becomes 32767, so the cast never sees one. -20000 at
    // gain 2.0 gives about -1.22, is held at -1.0 and becomes -32767.
    const float limited = value < 1.0f ? std::max(value, -1.0f) * 32767.0f : 32767.0f;
    return static_cast<std::int16_t>(limited);
}

void foldToMono(const float* interleaved, std::size_t frames, std::uint32_t channels, float gain, float* mono) {
    if (channels == 0) return;
    const float scale = 1.0f / static_cast<float>(channels);
    std::size_t frame = 0;
#if defined(__SSE2__)
    if (channels == 2) {
        // Stereo, the usual output, four frames at a time. Each value is
        // the same (0 + left + right) * 0.5 as below, and the clamp keeps
        // std::clamp's answer for NaN and zeros (max and min return their
        // second operand when they cannot order the two).
        const __m128 half = _mm_set1_ps(scale);
        const __m128 gains = _mm_set1_ps(gain);
        const __m128 low = _mm_set1_ps(-1.0f);
        const __m128 high = _mm_set1_ps(1.0f);
        for (; frame + 4 <= frames; frame += 4) {
            const __m128 first = _mm_loadu_ps(interleaved + 2 * frame);
            const __m128 second = _mm_loadu_ps(interleaved + 2 * frame + 4);
            const __m128 left = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 right = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
            __m128 folded = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_setzero_ps(), left), right), half);
            if (gain != 1.0f) folded = _mm_min_ps(high, _mm_max_ps(low, _mm_mul_ps(folded, gains)));
            _mm_storeu_ps(mono + frame, folded);
        }
        if (frame == frames) return;
    }
#endif
    const std::size_t firstScalar = frame;
    for (; frame < frames; ++frame) {
        const float* samples = interleaved + frame * channels;
        float sum = 0.0f;
        for (std::uint32_t channel = 0; channel < channels; ++channel) sum += samples[channel];
        mono[frame] = channels == 1 ? sum : sum * scale;
    }
    if (gain != 1.0f) {
        for (frame = firstScalar; frame < frames; ++frame) mono[frame] = std::clamp(mono[frame] * gain, -1.0f, 1.0f);
    }
}

std::int16_t floatToPcm16(float value) {
    // std::clamp passes a NaN through and rounding it has no specified result, so it becomes
    // silence.
    if (std::isnan(value)) return 0;
    return static_cast<std::int16_t>(std::lrint(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}

PcmChunk makePcmChunk(std::span<const std::int16_t> samples) {
    PcmChunk chunk(samples.size() * 2);
    for (std::size_t index = 0; index < samples.size(); ++index) storePcmSample(&chunk[2 * index], samples[index]);
    return chunk;
}

#if defined(__SSE2__)
namespace {

// floatToPcm16 of four values: NaN to zero first, then the same clamp,
// scale and rounding in the current (nearest) mode.
__m128i roundToPcm16(__m128 values) {
    const __m128 numbers = _mm_and_ps(values, _mm_cmpord_ps(values, values));
    const __m128 limited = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), numbers));
    return _mm_cvtps_epi32(_mm_mul_ps(limited, _mm_set1_ps(32767.0f)));
}

// applyMicrophoneGain of four samples, with std::max's answer for NaN.
__m128i applyMicrophoneGain(__m128i samples, __m128 gain) {
    const __m128 value = _mm_mul_ps(_mm_div_ps(_mm_cvtepi32_ps(samples), _mm_set1_ps(32767.0f)), gain);
    const __m128 full = _mm_set1_ps(32767.0f);
    const __m128 scaled = _mm_mul_ps(_mm_max_ps(_mm_set1_ps(-1.0f), value), full);
    const __m128 belowOne = _mm_cmplt_ps(value, _mm_set1_ps(1.0f));
    return _mm_cvttps_epi32(_mm_or_ps(_mm_and_ps(belowOne, scaled), _mm_andnot_ps(belowOne, full)));
}

// Eight samples a step into the chunk's bytes (x86 is little-endian);
// returns how many it did, a multiple of 8.
std::size_t roundIntoChunk(const float* samples, std::size_t count, const float* gain, std::uint8_t* out) {
    std::size_t done = 0;
    for (; done + 8 <= count; done += 8) {
        __m128i first = roundToPcm16(_mm_loadu_ps(samples + done));
        __m128i second = roundToPcm16(_mm_loadu_ps(samples + done + 4));
        if (gain) {
            first = applyMicrophoneGain(first, _mm_set1_ps(*gain));
            second = applyMicrophoneGain(second, _mm_set1_ps(*gain));
        }
        // Every value is within +-32767 here, so the saturating pack is a plain narrowing.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * done), _mm_packs_epi32(first, second));
    }
    return done;
}

}  // namespace
#endif

PcmChunk makePcmChunk(std::span<const float> samples) {
    PcmChunk chunk(samples.size() * 2);
    std::size_t index = 0;
#if defined(__SSE2__)
    index = roundIntoChunk(samples.data(), samples.size(), nullptr, chunk.data());
#endif
    for (; index < samples.size(); ++index) storePcmSample(&chunk[2 * index], floatToPcm16(samples[index]));
    return chunk;
}

PcmChunk makePcmChunk(std::span<const float> samples, float microphoneGain) {
    PcmChunk chunk(samples.size() * 2);
    std::size_t index = 0;
#if defined(__SSE2__)
    index = roundIntoChunk(samples.data(), samples.size(), &microphoneGain, chunk.data());
#endif
    for (; index < samples.size(); ++index) {
        storePcmSample(&chunk[2 * index], applyMicrophoneGain(floatToPcm16(samples[index]), microphoneGain));
    }
    return chunk;
}

std::string formatAudioRate(double rate) {
    if (std::isnan(rate)) return "nan";
    if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, rate);
    std::string text(buffer, result.ptr);
    // A whole rate prints without a point: 48000 gains .0, while 1e+20 stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace kestova
