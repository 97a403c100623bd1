#pragma once

// A microphone and a system-audio source on clocks of their own feeding one
// mixer on virtual time, for long sessions in a few seconds. Uses only the
// mixer's addMicrophone, mixSystemAudio and pendingBytes, so any revision of
// CaptureMixer can be measured with it.
//
// The system audio is silence and the reference clock: output sample n holds
// the system audio captured at n / 16000 s. The microphone carries a ramp
// that names each of its samples, so the output tells which microphone sample
// went out next to which system-audio sample, hence the microphone's delay.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture/AudioSampleSource.h"

namespace kestova::test {

struct DriftScenario {
    std::string name;
    // The microphone's clock against the system audio's, in ppm.
    double driftPpm = 0;
    double seconds = 3600;
    // The drift changes to driftAfterStepPpm at stepAtSecond.
    std::optional<double> stepAtSecond;
    double driftAfterStepPpm = 0;
    // The microphone captures nothing from stopFromSecond to stopToSecond.
    std::optional<double> stopFromSecond;
    double stopToSecond = 0;
    // Chunk sizes in 16 kHz samples: 2048 and 1024 frames at 48 kHz.
    double microphoneChunkSamples = 2048.0 / 3;
    double systemAudioChunkSamples = 1024.0 / 3;
    // Microphone chunks handed over at once, when the last of them is done
    // (PipeWire often hands over two or three).
    int microphoneChunksPerDelivery = 1;
};

struct DriftRun {
    struct Offset {
        double second;
        double milliseconds;
    };
    // The microphone's delay against the system audio, once per output second
    // (where the output shows a microphone sample that can be read).
    std::vector<Offset> offsets;
    // Runs of silence inside the microphone's audio after the first second,
    // and the samples in them.
    std::size_t gaps = 0;
    std::size_t silentSamples = 0;
    std::size_t maxPendingBytes = 0;

    // The smallest and largest offset from `fromSecond` on.
    std::pair<double, double> offsetRange(double fromSecond, double toSecond = 1e12) const {
        double low = 1e12, high = -1e12;
        for (const auto& offset : offsets) {
            if (offset.second < fromSecond || offset.second >= toSecond) continue;
            low = std::min(low, offset.milliseconds);
            high = std::max(high, offset.milliseconds);
        }
        return {low, high};
    }
    double medianOffset(double fromSecond) const {
        std::vector<double> values;
        for (const auto& offset : offsets) {
            if (offset.second >= fromSecond) values.push_back(offset.milliseconds);
        }
        if (values.empty()) return 0;
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    }
};

namespace drift_simulation {

constexpr double kRate = 16000;
constexpr int kRampPeriod = 4096;
constexpr int kRampStep = 8;

inline std::int16_t rampSample(std::uint64_t index) {
    return static_cast<std::int16_t>((static_cast<int>(index % kRampPeriod) - kRampPeriod / 2) * kRampStep);
}

inline std::int16_t sampleAt(const PcmChunk& chunk, std::size_t index) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[2 * index] | (chunk[2 * index + 1] << 8)));
}

}  // namespace drift_simulation

// Runs the scenario through `mixer` (a fresh one). Arrivals lag their
// capture by up to 4 ms of jitter, the microphone's by 2 ms more.
template <class Mixer>
DriftRun simulateDrift(Mixer& mixer, const DriftScenario& scenario, unsigned seed = 1) {
    using namespace drift_simulation;
    using TimeNs = std::uint64_t;
    constexpr TimeNs kStartNs = 1'000'000'000;
    auto toNs = [](double seconds) { return kStartNs + static_cast<TimeNs>(seconds * 1e9); };
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(0.0, 0.004);
    auto driftAt = [&](double second) {
        const double ppm =
            scenario.stepAtSecond && second >= *scenario.stepAtSecond ? scenario.driftAfterStepPpm : scenario.driftPpm;
        return ppm / 1e6;
    };

    // Where each microphone chunk came from: its first sample's index and
    // capture time, and its sample rate.
    struct MicrophoneChunk {
        std::uint64_t firstSample;
        double firstSecond;
        double rate;
    };
    std::vector<MicrophoneChunk> chunks;
    auto captureSecond = [&](double sample) -> std::optional<double> {
        auto after = std::upper_bound(chunks.begin(), chunks.end(), sample, [](double value, const MicrophoneChunk& chunk) {
            return value < static_cast<double>(chunk.firstSample);
        });
        if (after == chunks.begin()) return std::nullopt;
        const auto& chunk = *(after - 1);
        return chunk.firstSecond + (sample - static_cast<double>(chunk.firstSample)) / chunk.rate;
    };

    DriftRun run;
    std::uint64_t microphoneChunkIndex = 0, systemChunkIndex = 0;
    std::uint64_t microphoneSamples = 0;  // captured and delivered
    double microphoneClock = 0;           // capture time of the next microphone sample
    double microphoneArrival = 0, systemArrival = 0;
    std::optional<PcmChunk> microphoneChunk;
    std::uint64_t outputSamples = 0;
    std::size_t zeroRun = 0;
    std::int16_t lastSample = 0, beforeLastSample = 0;

    auto chunkSize = [](double chunkSamples, std::uint64_t index) {
        return static_cast<std::size_t>(std::floor(static_cast<double>(index + 1) * chunkSamples) -
                                        std::floor(static_cast<double>(index) * chunkSamples));
    };
    auto nextMicrophoneChunk = [&] {
        const std::size_t size = chunkSize(scenario.microphoneChunkSamples, microphoneChunkIndex++);
        double rate = kRate * (1 + driftAt(microphoneClock));
        double end = microphoneClock + static_cast<double>(size) / rate;
        if (scenario.stopFromSecond && end > *scenario.stopFromSecond && microphoneClock < scenario.stopToSecond) {
            // Nothing is captured meanwhile; capture resumes at the end.
            microphoneClock = scenario.stopToSecond;
            rate = kRate * (1 + driftAt(microphoneClock));
            end = microphoneClock + static_cast<double>(size) / rate;
        }
        chunks.push_back({microphoneSamples, microphoneClock, rate});
        PcmChunk chunk(2 * size);
        for (std::size_t i = 0; i < size; ++i) {
            const auto bits = static_cast<std::uint16_t>(rampSample(microphoneSamples + i));
            chunk[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
            chunk[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
        microphoneSamples += size;
        microphoneClock = end;
        const int perDelivery = scenario.microphoneChunksPerDelivery;
        const auto stillToCome = static_cast<double>(perDelivery - 1 - static_cast<int>((microphoneChunkIndex - 1) % perDelivery));
        const double deliveredAt = end + stillToCome * static_cast<double>(size) / rate;
        microphoneArrival = std::max(microphoneArrival, deliveredAt + 0.002 + jitter(random));
        microphoneChunk = std::move(chunk);
    };
    nextMicrophoneChunk();
    double systemEnd = 0;
    std::size_t systemSize = 0;
    auto nextSystemChunk = [&] {
        systemSize = chunkSize(scenario.systemAudioChunkSamples, systemChunkIndex++);
        systemEnd += static_cast<double>(systemSize) / kRate;
        systemArrival = std::max(systemArrival, systemEnd + jitter(random));
    };
    nextSystemChunk();

    while (systemEnd <= scenario.seconds) {
        if (microphoneArrival < systemArrival) {
            mixer.addMicrophone(*microphoneChunk, toNs(microphoneArrival), false);
            nextMicrophoneChunk();
            continue;
        }
        const auto output = mixer.mixSystemAudio(PcmChunk(2 * systemSize, 0), toNs(systemArrival));
        run.maxPendingBytes = std::max(run.maxPendingBytes, mixer.pendingBytes());
        nextSystemChunk();
        if (!output) continue;
        const PcmChunk& mixed = output->chunk;
        const std::size_t count = mixed.size() / 2;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int16_t sample = sampleAt(mixed, i);
            if (sample == 0) {
                ++zeroRun;
            } else {
                if (zeroRun >= 3 && outputSamples + i >= static_cast<std::uint64_t>(kRate)) {
                    ++run.gaps;
                    run.silentSamples += zeroRun;
                }
                zeroRun = 0;
            }
            beforeLastSample = lastSample;
            lastSample = sample;
        }
        const std::uint64_t before = outputSamples;
        outputSamples += count;
        if (before / static_cast<std::uint64_t>(kRate) == outputSamples / static_cast<std::uint64_t>(kRate)) continue;
        // Read the last sample out: a ramp sample away from the ramp's wrap.
        const int step = lastSample - beforeLastSample;
        if (zeroRun > 0 || step < kRampStep / 2 || step > 2 * kRampStep) continue;
        const double position = lastSample / static_cast<double>(kRampStep) + kRampPeriod / 2.0;
        if (position < 100 || position > kRampPeriod - 100) continue;
        const double expected =
            static_cast<double>(microphoneSamples) - static_cast<double>(mixer.pendingBytes()) / 2 - 1;
        const double periods = std::round((expected - position) / kRampPeriod);
        const double microphoneSample = periods * kRampPeriod + position;
        const auto captured = captureSecond(microphoneSample);
        if (!captured) continue;
        const double outputSecond = static_cast<double>(outputSamples - 1) / kRate;
        run.offsets.push_back({outputSecond, (outputSecond - *captured) * 1000});
    }
    if (zeroRun >= 3) {
        ++run.gaps;
        run.silentSamples += zeroRun;
    }
    return run;
}

}  // namespace kestova::test
