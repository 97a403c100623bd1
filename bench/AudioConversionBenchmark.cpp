// What the capture pipelines do per second of 48 kHz stereo float audio on
// their processing side (and, for system audio, on the audio thread).
// One iteration is one audio second, so the time per iteration reads as
// ns per audio second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <vector>

#include "capture/AudioResampler.h"
#include "capture/AudioSampleConversion.h"

namespace {

constexpr double kInputRate = 48000;
constexpr std::size_t kChannels = 2;

std::vector<float> oneSecondOfStereo() {
    std::vector<float> samples(static_cast<std::size_t>(kInputRate) * kChannels);
    for (std::size_t frame = 0; frame < samples.size() / kChannels; ++frame) {
        const auto time = static_cast<double>(frame) / kInputRate;
        samples[kChannels * frame] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * time));
        samples[kChannels * frame + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1250 * time));
    }
    return samples;
}

// Microphone: 2048-frame blocks, converted to 16 kHz, rounded with the gain
// applied straight into the chunk.
void microphoneConversion(benchmark::State& state) {
    const auto input = oneSecondOfStereo();
    auto resampler = kestova::AudioResampler::make(kInputRate, 16000);
    std::span<const float> converted;
    constexpr std::size_t kBlock = 2048;
    const std::size_t frames = input.size() / kChannels;
    for (auto _ : state) {
        std::size_t produced = 0;
        for (std::size_t start = 0; start < frames; start += kBlock) {
            const std::size_t count = std::min(kBlock, frames - start);
            std::vector<float> copy(input.begin() + start * kChannels, input.begin() + (start + count) * kChannels);
            resampler->convert(copy.data(), count, kChannels, converted);
            auto chunk = kestova::makePcmChunk(converted, 1.5f);
            produced += chunk.size();
            benchmark::DoNotOptimize(chunk.data());
        }
        benchmark::DoNotOptimize(produced);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(microphoneConversion)->Unit(benchmark::kMicrosecond);

// System audio: 512-frame cycles folded to mono with a gain, then converted
// to 16 kHz and rounded straight into the chunk.
void systemAudioFoldAndConvert(benchmark::State& state) {
    const auto input = oneSecondOfStereo();
    auto resampler = kestova::AudioResampler::make(kInputRate, 16000);
    std::span<const float> converted;
    constexpr std::size_t kCycle = 512;
    const std::size_t frames = input.size() / kChannels;
    for (auto _ : state) {
        std::size_t produced = 0;
        for (std::size_t start = 0; start < frames; start += kCycle) {
            const std::size_t count = std::min(kCycle, frames - start);
            std::vector<float> mono(count);
            kestova::foldToMono(input.data() + start * kChannels, count, kChannels, 0.8f, mono.data());
            resampler->convert(mono.data(), count, 1, converted);
            auto chunk = kestova::makePcmChunk(converted);
            produced += chunk.size();
            benchmark::DoNotOptimize(chunk.data());
        }
        benchmark::DoNotOptimize(produced);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(systemAudioFoldAndConvert)->Unit(benchmark::kMicrosecond);

}  // namespace
