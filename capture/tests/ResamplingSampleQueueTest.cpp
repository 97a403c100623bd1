/*
 * Pushes known 16-bit samples into a queue and checks what reading returns at a given ratio,
 * together with the counts and levels the queue reports. The helpers turn integer lists into
 * chunks and back, so expectations are written as sample values while the queue works on raw PCM.
 * At ratio 1.0 the output is compared exactly; at other ratios it is judged by level, by a steady
 * input or by signal-to-noise ratio. Each test builds its own queues, so no state passes from one
 * test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capture/ResamplingSampleQueue.h"
#include "capture/tests/PcmTestChunks.h"

using namespace kestova;

using kestova::test::pcm;

namespace {

// Joins each byte pair low byte first and reinterprets it as signed: bytes 0x0C 0xFE give 0xFE0C,
// which is -500. The bound i + 1 < size leaves out a trailing odd byte and also copes with an
// empty chunk.
std::vector<int> samplesOf(const PcmChunk& chunk) {
    std::vector<int> samples;
    for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[i] | (chunk[i + 1] << 8))));
    }
    return samples;
}

// Consecutive values make a lost, repeated or reordered sample visible, and they show which part
// of the input survived.
std::vector<int> counting(int from, std::size_t count) {
    std::vector<int> samples;
    for (std::size_t i = 0; i < count; ++i) samples.push_back(from + static_cast<int>(i));
    return samples;
}

// The queue takes a length in samples, not bytes, so the count comes from the list and not from
// chunk.size().
void push(ResamplingSampleQueue& queue, const std::vector<int>& samples) {
    const PcmChunk chunk = pcm(samples);
    queue.push(chunk.data(), samples.size());
}

// The divisor 16000 is the sample rate, so a 1000 Hz tone repeats every 16 samples. The amplitude
// must stay within 32767, because pcm() narrows each value to 16 bits without clamping.
PcmChunk sine(double hz, double amplitude, std::size_t count) {
    std::vector<int> samples;
    for (std::size_t n = 0; n < count; ++n) {
        samples.push_back(static_cast<int>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(n) / 16000))));
    }
    return pcm(samples);
}

}  // namespace

TEST(ResamplingSampleQueueTest, AtRatioOneTheOutputIsTheInputSampleForSample) {
    struct Case {
        std::vector<std::size_t> pushes;
        std::vector<std::size_t> reads;
    };
    // Pushes and reads add up to the same total in each case but split at different places: 7 +
    // 300 + 1 and 32 + 32 + 32 + 200 + 12 are both 308. The largest total, 1000, stays below the
    // capacity of 2000, so nothing is dropped.
    for (const Case& c : std::vector<Case>{{{100}, {100}}, {{7, 300, 1}, {32, 32, 32, 200, 12}}, {{1000}, {1, 999}}}) {
        ResamplingSampleQueue queue(2000);
        std::vector<int> pushed, read;
        // The count runs on across pushes, so a sample lost or doubled where two pushes meet would
        // shift all that follow. Starting at -500 covers negative values too.
        int next = -500;
        for (std::size_t count : c.pushes) {
            const auto samples = counting(next, count);
            next += static_cast<int>(count);
            push(queue, samples);
            pushed.insert(pushed.end(), samples.begin(), samples.end());
        }
        for (std::size_t count : c.reads) {
            PcmChunk out;
            const auto result = queue.read(count, 1.0, out);
            EXPECT_EQ(result.fromInput, count);
            EXPECT_FALSE(result.ranDry);
            const auto samples = samplesOf(out);
            read.insert(read.end(), samples.begin(), samples.end());
        }
        EXPECT_EQ(read, pushed);
        EXPECT_EQ(queue.waiting(), 0u);
    }
}

TEST(ResamplingSampleQueueTest, ReadingRunsDryIntoSilenceAndStartsAfresh) {
    ResamplingSampleQueue queue(100);
    push(queue, {5, 6, 7});
    PcmChunk out;
    // Three samples wait and five are asked for, so the last two come out as zeros. The output
    // keeps the requested length, and fromInput counts just the 3 that came from audio.
    const auto result = queue.read(5, 1.0, out);
    EXPECT_EQ(samplesOf(out), (std::vector<int>{5, 6, 7, 0, 0}));
    EXPECT_EQ(result.fromInput, 3u);
    EXPECT_TRUE(result.ranDry);
    EXPECT_EQ(queue.level(), 0.0);

    // New audio after running dry must start with its first sample, with no silence or leftover
    // fraction of a position in front of it.
    push(queue, {8, 9});
    out.clear();
    EXPECT_FALSE(queue.read(2, 1.0, out).ranDry);
    EXPECT_EQ(samplesOf(out), (std::vector<int>{8, 9}));
}

TEST(ResamplingSampleQueueTest, EachOutputSampleMovesOnByTheRatio) {
    struct Case {
        double ratio;
        std::size_t read;
    };
    for (const Case& c : std::vector<Case>{{1.01, 1000}, {0.99, 1000}, {1.0003, 5000}, {0.9995, 5000}}) {
        SCOPED_TRACE(std::to_string(c.ratio));
        ResamplingSampleQueue queue(20000);
        push(queue, std::vector<int>(10000, 100));
        PcmChunk out;
        // fromInput counts output samples made from audio, not input samples used up: at 1.01 it
        // is 1000 although the position moves on by 1010.
        const auto result = queue.read(c.read, c.ratio, out);
        EXPECT_EQ(result.fromInput, c.read);
        // The level keeps fractions: 5000 reads at 0.9995 use 4997.5 samples and leave 5002.5.
        // Rounding the step per sample or per read would miss the tolerance.
        EXPECT_NEAR(queue.level(), 10000 - c.ratio * static_cast<double>(c.read), 1e-6);
        // Once the filter has neighbours on both sides.
        const auto samples = samplesOf(out);
        for (std::size_t k = ResamplingSampleQueue::kFilterHalfWidth; k < samples.size(); ++k) {
            ASSERT_EQ(samples[k], 100) << "a steady level passes unchanged";
        }
    }
}

// Within the 1 % a drift correction uses, tones up to the top of what the
// 16 kHz conversion passes come out as the same tone at the new rate, with
// the error near the 16-bit floor.
TEST(ResamplingSampleQueueTest, InterpolatesTonesUpToSevenKilohertzCleanly) {
    struct Case {
        double hz;
        double minimumSnrDb;
    };
    for (const Case& c : std::vector<Case>{{200, 80}, {1000, 80}, {3000, 80}, {6000, 80}, {7000, 75}, {7300, 72}}) {
        for (const double ratio : {0.99, 0.9997, 1.0003, 1.01}) {
            SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(ratio));
            constexpr std::size_t kCount = 16000;
            constexpr double kAmplitude = 12000;
            ResamplingSampleQueue queue(kCount);
            const PcmChunk tone = sine(c.hz, kAmplitude, kCount);
            queue.push(tone.data(), kCount);
            PcmChunk out;
            // Stops about 100 input samples short of the end. At 1.01 this gives 15841 - 100 =
            // 15741 outputs, which use some 15898 of the 16000 inputs, so the read does not run
            // dry.
            const auto produced = static_cast<std::size_t>(static_cast<double>(kCount) / ratio) - 100;
            queue.read(produced, ratio, out);
            const auto samples = samplesOf(out);
            double signal = 0, error = 0;
            // Away from the edges, where the filter lacks neighbours.
            for (std::size_t k = 100; k + 100 < samples.size(); ++k) {
                // Output k lies at input position k * ratio, so the reference is the tone
                // evaluated there: at 1.01, output 100 is compared with position 101. It is left
                // unrounded, so the error includes the rounding to 16 bits.
                const double ideal = kAmplitude * std::sin(2 * M_PI * c.hz * static_cast<double>(k) * ratio / 16000);
                signal += ideal * ideal;
                error += (samples[k] - ideal) * (samples[k] - ideal);
            }
            // At amplitude 12000 the mean signal power is 7.2e7, so 80 dB allows an RMS error of
            // about 0.85 of a sample step, and 72 dB about 2.1.
            EXPECT_GT(10 * std::log10(signal / error), c.minimumSnrDb);
        }
    }
}

TEST(ResamplingSampleQueueTest, NeverHoldsMoreThanItsCapacityAndDropsTheOldest) {
    ResamplingSampleQueue queue(10);
    EXPECT_EQ(queue.capacity(), 10u);
    // Samples 1 to 6, then 7 to 14, make 14 for a capacity of 10. push() returns the 4 it dropped,
    // and 5 to 14 remain.
    push(queue, counting(1, 6));
    const PcmChunk more = pcm(counting(7, 8));
    EXPECT_EQ(queue.push(more.data(), 8), 4u);
    EXPECT_EQ(queue.waiting(), 10u);
    PcmChunk out;
    queue.read(10, 1.0, out);
    EXPECT_EQ(samplesOf(out), counting(5, 10));

    // A single push longer than the capacity keeps its own tail: of 100 to 124 the first 15 are
    // dropped, leaving 115 to 124.
    const PcmChunk tooLong = pcm(counting(100, 25));
    EXPECT_EQ(queue.push(tooLong.data(), 25), 15u);
    out.clear();
    queue.read(10, 1.0, out);
    EXPECT_EQ(samplesOf(out), counting(115, 10));

    push(queue, counting(1, 10));
    // Dropping 4 of 1 to 10 leaves 5 to 10. Six zeros would then make 12, so silence pushes out 5
    // and 6 just as audio would.
    queue.dropOldest(4);
    EXPECT_EQ(queue.waiting(), 6u);
    EXPECT_EQ(queue.pushSilence(6), 2u);
    out.clear();
    queue.read(10, 1.0, out);
    EXPECT_EQ(samplesOf(out), (std::vector<int>{7, 8, 9, 10, 0, 0, 0, 0, 0, 0}));
}

TEST(ResamplingSampleQueueTest, ClearForgetsTheReadPosition) {
    ResamplingSampleQueue queue(100);
    push(queue, counting(1, 50));
    PcmChunk out;
    // Ten outputs at 1.25 use 12.5 samples, which leaves the position halfway between two samples.
    // If clear() kept that half, the 4 and 5 pushed later would come out interpolated.
    queue.read(10, 1.25, out);
    EXPECT_NEAR(queue.level(), 37.5, 1e-9);
    queue.clear();
    EXPECT_EQ(queue.level(), 0.0);
    push(queue, {4, 5});
    out.clear();
    queue.read(2, 1.0, out);
    EXPECT_EQ(samplesOf(out), (std::vector<int>{4, 5}));
}

// Wherever in the ring the audio lies (its runs split at the ring's end, the
// filter's taps across it), the queue reads as one that never wrapped.
TEST(ResamplingSampleQueueTest, ReadsTheSameWhereverTheRingHasWrapped) {
    constexpr std::size_t kCapacity = 100;
    // Pushed and read ahead of the compared audio, so that the filter's taps behind the read
    // position find the same samples in both queues and not the filler.
    const auto history = counting(1000, ResamplingSampleQueue::kFilterHalfWidth);
    std::vector<int> waiting;
    for (std::size_t n = 0; n < 90; ++n) waiting.push_back(static_cast<int>(3000 * std::sin(0.37 * static_cast<double>(n))));
    auto readAll = [&](ResamplingSampleQueue& queue, double ratio) {
        push(queue, history);
        push(queue, waiting);
        PcmChunk skipped;
        queue.read(history.size(), 1.0, skipped);
        PcmChunk out;
        queue.read(60, ratio, out);
        // Together the two reads need at least 0.97 * 60 + 40 = 98.2 input samples, more than the
        // 90 in the waiting list, so the comparison also covers running dry from a fractional
        // position.
        queue.read(40, 1.0, out);
        return samplesOf(out);
    };
    for (const double ratio : {1.0, 0.97, 1.013}) {
        ResamplingSampleQueue fresh(kCapacity);
        const auto expected = readAll(fresh, ratio);
        // Each filler length leaves the next push starting at a different place in the ring, while
        // the queue itself is empty again after the read.
        for (std::size_t filler = 1; filler < kCapacity + ResamplingSampleQueue::kFilterHalfWidth; filler += 7) {
            SCOPED_TRACE("ratio " + std::to_string(ratio) + ", filler " + std::to_string(filler));
            ResamplingSampleQueue wrapped(kCapacity);
            push(wrapped, counting(-40, filler));
            PcmChunk ignored;
            wrapped.read(filler, 1.0, ignored);
            EXPECT_EQ(readAll(wrapped, ratio), expected);
        }
    }
}
