/*
 * Adds two little-endian 16-bit streams sample by sample, clamping at the range's ends instead of
 * wrapping. The chunk functions cut both inputs to their common whole samples and pass raw
 * pointers to mixSamples, which leaves to mixSamplesScalar whatever its vector steps do not cover.
 * Nothing is kept between calls.
 */
#include "capture/SaturatingPcmMix.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "capture/PcmSampleBytes.h"

namespace kestova {

void mixSamplesScalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t sampleCount) {
    for (std::size_t i = 0; i < sampleCount; ++i) {
        storePcmSample(out + 2 * i, saturatingAdd(loadPcmSample(a + 2 * i), loadPcmSample(b + 2 * i)));
    }
}

void mixSamples(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t sampleCount) {
    std::size_t done = 0;
#if defined(__SSE2__)
    // x86 is little-endian, so the bytes are the samples; paddsw is exactly
    // the saturating add. Two vectors per step keep both load ports busy.
    static_assert(std::endian::native == std::endian::little);
    // With 29 samples this loop takes 16, the next one 8 and the scalar call the last 5. Each step
    // loads all its inputs before it stores, which is what lets out be a or b.
    for (; done + 16 <= sampleCount; done += 16) {
        const auto offset = 2 * done;
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + offset));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + offset + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + offset), _mm_adds_epi16(a0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + offset + 16), _mm_adds_epi16(a1, b1));
    }
    for (; done + 8 <= sampleCount; done += 8) {
        const auto offset = 2 * done;
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + offset));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + offset), _mm_adds_epi16(a0, b0));
    }
#endif
    mixSamplesScalar(a + 2 * done, b + 2 * done, out + 2 * done, sampleCount - done);
}

PcmChunk mixPcm(const PcmChunk& microphone, const PcmChunk& systemAudio) {
    // Clearing the lowest bit drops a trailing half sample: lengths 7 and 10 give 7, then 6 bytes,
    // or three samples.
    const std::size_t bytes = std::min(microphone.size(), systemAudio.size()) & ~std::size_t{1};
    PcmChunk out(bytes);
    if (bytes > 0) mixSamples(microphone.data(), systemAudio.data(), out.data(), bytes / 2);
    return out;
}

void mixPcmInto(const PcmChunk& microphone, PcmChunk& systemAudio) {
    const std::size_t bytes = std::min(microphone.size(), systemAudio.size()) & ~std::size_t{1};
    // bytes is at most the current size, so this only shrinks the chunk and the samples still to
    // be mixed stay in place.
    systemAudio.resize(bytes);
    if (bytes > 0) mixSamples(microphone.data(), systemAudio.data(), systemAudio.data(), bytes / 2);
}

}  // namespace kestova
