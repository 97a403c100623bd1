#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "capture/MicrophoneEchoCanceller.h"
#include "capture/tests/PcmTestChunks.h"

using namespace kestova;

namespace {

constexpr std::size_t kLatency = MicrophoneEchoCanceller::kLatencySamples;
constexpr int kRate = MicrophoneEchoCanceller::kSampleRate;

std::vector<int> sampleValues(const PcmChunk& chunk) {
    std::vector<int> samples;
    for (std::size_t index = 0; index + 1 < chunk.size(); index += 2) {
        samples.push_back(static_cast<std::int16_t>(chunk[index] | chunk[index + 1] << 8));
    }
    return samples;
}

// Noise in bursts of 80-300 ms with pauses of 50-400 ms between them, like
// speech's syllables and the gaps between words.
std::vector<int> burstyNoise(std::size_t count, unsigned seed, double amplitude) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, amplitude);
    std::uniform_int_distribution<std::size_t> burst(kRate * 80 / 1000, kRate * 300 / 1000);
    std::uniform_int_distribution<std::size_t> pause(kRate * 50 / 1000, kRate * 400 / 1000);
    std::vector<int> samples(count, 0);
    std::size_t at = 0;
    while (at < count) {
        const std::size_t end = std::min(count, at + burst(random));
        for (; at < end; ++at) samples[at] = static_cast<int>(std::clamp(noise(random), -32000.0, 32000.0));
        at += pause(random);
    }
    return samples;
}

// The far end as the room returns it: delayed, a few echoes, attenuated.
std::vector<int> echoOf(const std::vector<int>& far, std::size_t delaySamples, double gain) {
    std::vector<int> echo(far.size(), 0);
    const std::vector<std::pair<std::size_t, double>> taps = {{0, 1.0}, {37, 0.5}, {91, -0.3}, {203, 0.15}};
    for (std::size_t index = 0; index < far.size(); ++index) {
        double sum = 0;
        for (auto [offset, weight] : taps) {
            if (index >= delaySamples + offset) sum += weight * far[index - delaySamples - offset];
        }
        echo[index] = static_cast<int>(std::lround(gain * sum));
    }
    return echo;
}

double powerDb(const std::vector<int>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t index = from; index < to; ++index) sum += double(samples[index]) * samples[index];
    return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-9);
}

// Feeds both signals in chunks of 341 samples (a system-audio fragment's
// length) and returns the microphone's output.
std::vector<int> run(MicrophoneEchoCanceller& canceller, const std::vector<int>& mic, const std::vector<int>& reference,
                     std::size_t referenceFrom = 0, std::size_t referenceTo = SIZE_MAX) {
    std::vector<int> out;
    for (std::size_t at = 0; at < mic.size(); at += 341) {
        const std::size_t end = std::min(mic.size(), at + 341);
        const std::vector<int> micPart(mic.begin() + at, mic.begin() + end);
        std::vector<int> referencePart;
        if (at >= referenceFrom && end <= referenceTo) referencePart.assign(reference.begin() + at, reference.begin() + end);
        for (int sample : sampleValues(canceller.process(test::pcm(micPart), test::pcm(referencePart)))) {
            out.push_back(sample);
        }
    }
    return out;
}

}  // namespace

TEST(MicrophoneEchoCancellerTest, WithoutAReferenceTheMicrophonePassesUnchangedAsLateAsCancelledAudio) {
    MicrophoneEchoCanceller canceller;
    ASSERT_TRUE(canceller.isAvailable());
    const auto mic = burstyNoise(kRate, 1, 3000);
    const auto out = run(canceller, mic, {}, 0, 0);
    ASSERT_EQ(out.size(), mic.size());
    for (std::size_t index = 0; index < kLatency; ++index) ASSERT_EQ(out[index], 0) << index;
    for (std::size_t index = kLatency; index < out.size(); ++index) ASSERT_EQ(out[index], mic[index - kLatency]) << index;
    EXPECT_FALSE(canceller.figures());
}

TEST(MicrophoneEchoCancellerTest, OddAndEmptyChunksKeepTheLengthOfWholeSamples) {
    MicrophoneEchoCanceller canceller;
    EXPECT_TRUE(canceller.process({}, {}).empty());
    EXPECT_EQ(canceller.process(PcmChunk(7, 1), PcmChunk(7, 1)).size(), 6u);
    EXPECT_EQ(canceller.process(PcmChunk(1000, 1), {}).size(), 1000u);
}

TEST(MicrophoneEchoCancellerTest, RemovesTheEchoOfTheReferenceAndReportsItsFigures) {
    for (std::size_t delayMs : {20u, 60u, 120u, 200u, 300u}) {
        SCOPED_TRACE(delayMs);
        MicrophoneEchoCanceller canceller;
        const auto far = burstyNoise(12 * kRate, 2, 4000);
        const auto mic = echoOf(far, delayMs * kRate / 1000, 0.25);
        const auto out = run(canceller, mic, far);
        // After the first 4 s (to find the delay and adapt), what is left of the echo.
        const double enhancement =
            powerDb(mic, 4 * kRate, 12 * kRate - kLatency) - powerDb(out, 4 * kRate + kLatency, 12 * kRate);
        EXPECT_GE(enhancement, 20.0);
        const auto figures = canceller.figures();
        ASSERT_TRUE(figures);
        EXPECT_GT(figures->echoReturnLossEnhancementDb, 10);
        EXPECT_NEAR(figures->estimatedDelayMs, static_cast<int>(delayMs), 30);
    }
}

TEST(MicrophoneEchoCancellerTest, TheNearEndPassesUnchangedWhileNothingOfTheFarEndComesBack) {
    const auto near = burstyNoise(8 * kRate, 3, 3000);
    // The far end silent, and the far end talking into a headset.
    for (const auto& far : {std::vector<int>(near.size(), 0), burstyNoise(8 * kRate, 9, 4000)}) {
        MicrophoneEchoCanceller canceller;
        const auto out = run(canceller, near, far);
        ASSERT_EQ(out.size(), near.size());
        for (std::size_t index = kLatency; index < out.size(); ++index) ASSERT_EQ(out[index], near[index - kLatency]) << index;
        EXPECT_FALSE(canceller.figures()) << "it never engaged";
    }
}

TEST(MicrophoneEchoCancellerTest, KeepsWhatItLearntWhileTheReferenceIsMissing) {
    MicrophoneEchoCanceller canceller;
    const auto far = burstyNoise(9 * kRate, 4, 4000);
    const auto mic = echoOf(far, 60 * kRate / 1000, 0.25);
    // The reference goes missing from 5 s to 6 s (a system-audio restart).
    std::vector<int> out;
    for (auto [from, to, referenced] : {std::tuple{0, 5, true}, {5, 6, false}, {6, 9, true}}) {
        const std::vector<int> micPart(mic.begin() + from * kRate, mic.begin() + to * kRate);
        const std::vector<int> farPart(far.begin() + from * kRate, far.begin() + to * kRate);
        const auto part = run(canceller, micPart, farPart, 0, referenced ? SIZE_MAX : 0);
        out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_EQ(out.size(), mic.size());
    // Meanwhile the microphone passes unchanged...
    for (std::size_t index = 5 * kRate + kLatency; index < 6 * kRate; ++index) ASSERT_EQ(out[index], mic[index - kLatency]) << index;
    // ...and within half a second of the reference's return the echo is gone again.
    const double enhancement =
        powerDb(mic, 6 * kRate, 6 * kRate + kRate / 2) - powerDb(out, 6 * kRate + kLatency, 6 * kRate + kRate / 2 + kLatency);
    EXPECT_GE(enhancement, 20.0);
}

TEST(MicrophoneEchoCancellerTest, AnEchoThatBeginsLateIsRemovedSoonAfterTheFinderHearsIt) {
    // 6 s of the far end into a headset, then it comes back through the room.
    const auto far = burstyNoise(14 * kRate, 6, 4000);
    auto mic = echoOf(far, 60 * kRate / 1000, 0.25);
    std::fill(mic.begin(), mic.begin() + 6 * kRate, 0);
    MicrophoneEchoCanceller canceller;
    const auto out = run(canceller, mic, far);
    ASSERT_EQ(out.size(), mic.size());
    for (std::size_t index = kLatency; index < 6 * kRate; ++index) ASSERT_EQ(out[index], mic[index - kLatency]) << index;
    // The finder hears the echo within 3 s (its window still holds the time
    // before); the engine then starts on the last second and catches up.
    const double enhancement =
        powerDb(mic, 10 * kRate, 14 * kRate - kLatency) - powerDb(out, 10 * kRate + kLatency, 14 * kRate);
    EXPECT_GE(enhancement, 20.0);
    EXPECT_TRUE(canceller.figures());
}

TEST(MicrophoneEchoCancellerTest, AfterTheFarEndsPauseItsFirstEchoIsRemovedAndThePauseStaysUnchanged) {
    // The far end talks, pauses for 3 s while the near end talks, then talks again.
    auto far = burstyNoise(13 * kRate, 7, 4000);
    std::fill(far.begin() + 6 * kRate, far.begin() + 9 * kRate, 0);
    const auto near = burstyNoise(13 * kRate, 8, 3000);
    auto mic = echoOf(far, 60 * kRate / 1000, 0.25);
    for (std::size_t index = 7 * kRate; index < 8 * kRate; ++index) mic[index] += near[index];
    MicrophoneEchoCanceller canceller;
    const auto out = run(canceller, mic, far);
    ASSERT_EQ(out.size(), mic.size());
    // Once the room has gone quiet, the near end passes as it came...
    for (std::size_t index = 7 * kRate + kLatency; index < 8 * kRate; ++index) {
        ASSERT_EQ(out[index], mic[index - kLatency]) << index;
    }
    // ...and the far end's first half second after the pause leaves no echo.
    const double enhancement =
        powerDb(mic, 9 * kRate, 9 * kRate + kRate / 2) - powerDb(out, 9 * kRate + kLatency, 9 * kRate + kRate / 2 + kLatency);
    EXPECT_GE(enhancement, 20.0);
}
