/*
 * Checks the sample conversions and the resampler through their observable output. The conversion
 * tests compare fixed tables, then compare the block paths with one-sample references at many
 * lengths, so that a vector step and its tail must agree. The resampler tests feed successive
 * blocks to one converter, because its filter state runs on between calls, and check the sample
 * count, the level and how long a sound is held back.
 */
#include "capture/AudioSampleConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "capture/AudioResampler.h"

namespace kestova {
namespace {

// The range is symmetric: -32768 becomes -32767 even at a gain of 1.0, and -20000 at 2.0 would be
// -40000 and stops at -32767.
TEST(AudioSampleConversionTest, MicrophoneGainTable) {
    struct Case {
        std::int16_t sample;
        float gain;
        std::int16_t expected;
    };
    for (const auto& c : {Case{32767, 2.0f, 32767}, Case{-32768, 1.0f, -32767}, Case{1000, 0.5f, 500},
                          Case{1000, 1.0f, 1000}, Case{-32767, 1.0f, -32767}, Case{-20000, 2.0f, -32767},
                          Case{0, 4.0f, 0}, Case{12345, 1.0f, 12345}, Case{-1, 1.0f, -1}}) {
        EXPECT_EQ(applyMicrophoneGain(c.sample, c.gain), c.expected) << c.sample << " x " << c.gain;
    }
    // With a gain of 1.0 every sample but -32768 is unchanged.
    for (int sample = -32767; sample <= 32767; ++sample) {
        ASSERT_EQ(applyMicrophoneGain(static_cast<std::int16_t>(sample), 1.0f), sample);
    }
}

TEST(AudioSampleConversionTest, FoldAndSystemAudioGainTable) {
    struct Case {
        std::vector<float> interleaved;
        std::uint32_t channels;
        float gain;
        std::vector<float> expected;
    };
    // Gain applies to the mean of a frame: 0.1, 0.2 and 0.3 average 0.2, and a gain of 0.5 makes
    // that 0.1. The clamp comes with the gain: 0.75 at 2.0 stops at 1.0, while 1.2 at 1.0 passes
    // unchanged.
    const std::vector<Case> cases = {
        {{0.5f, -0.5f}, 2, 1.0f, {0.0f}},
        {{0.25f, 0.75f}, 2, 1.0f, {0.5f}},
        {{0.75f}, 1, 2.0f, {1.0f}},
        {{1.2f}, 1, 1.0f, {1.2f}},
        {{-0.75f, -0.75f}, 2, 2.0f, {-1.0f}},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3, 0.5f, {0.1f, 0.25f}},
        {{0.3f, 0.3f, 0.5f, 0.5f}, 2, 1.0f, {0.3f, 0.5f}},
    };
    for (const auto& c : cases) {
        // No case expects -9, so a frame left unwritten shows up as a mismatch.
        std::vector<float> mono(c.expected.size(), -9.0f);
        foldToMono(c.interleaved.data(), c.expected.size(), c.channels, c.gain, mono.data());
        for (std::size_t index = 0; index < mono.size(); ++index) {
            EXPECT_FLOAT_EQ(mono[index], c.expected[index]) << "case with gain " << c.gain << ", value " << index;
        }
    }
}

// Stereo takes a vector path four frames at a time: every length, with
// and without a gain, gives each frame's own mean and clamp to the bit.
TEST(AudioSampleConversionTest, StereoFoldsEveryFrameAsItsOwnMeanAtAnyLength) {
    std::mt19937 random(20270103);
    // Samples reach beyond full scale so that means above 1 occur: they must be clamped at gains
    // 0.5 and 3.0 where the product passes 1, and left alone at 1.0.
    std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
    for (const float gain : {1.0f, 0.5f, 3.0f}) {
        // Lengths 0 to 13 give none to three full steps of four frames, with each possible tail of
        // 0 to 3 frames.
        for (std::size_t frames = 0; frames <= 13; ++frames) {
            std::vector<float> interleaved(2 * frames);
            for (auto& value : interleaved) value = sample(random);
            // Index 11 belongs to the sixth frame, so shorter inputs cannot hold these values.
            // They put negative zeros in frame 0, a NaN in frame 2 and full scale in frame 5,
            // which falls in the tail at 6 or 7 frames and in a full step from 8 on.
            if (frames >= 6) {
                interleaved[0] = -0.0f, interleaved[1] = -0.0f;
                interleaved[4] = std::numeric_limits<float>::quiet_NaN();
                interleaved[10] = 1.0f, interleaved[11] = 1.0f;
            }
            std::vector<float> mono(frames + 1, -9.0f);
            foldToMono(interleaved.data(), frames, 2, gain, mono.data());
            for (std::size_t frame = 0; frame < frames; ++frame) {
                SCOPED_TRACE("gain " + std::to_string(gain) + ", " + std::to_string(frames) + " frames, frame " +
                             std::to_string(frame));
                // The leading 0.0f matters: two negative zeros alone would sum to negative zero,
                // but added to 0.0f they give positive zero, and the bit comparison below tells
                // the two apart.
                float expected = (0.0f + interleaved[2 * frame] + interleaved[2 * frame + 1]) * 0.5f;
                if (gain != 1.0f) expected = std::clamp(expected * gain, -1.0f, 1.0f);
                // Compared as bits because a NaN never equals itself as a float, while zeros of
                // opposite sign do compare equal.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(mono[frame]), std::bit_cast<std::uint32_t>(expected));
            }
            EXPECT_EQ(mono[frames], -9.0f) << "wrote past the frames";
        }
    }
}

TEST(AudioSampleConversionTest, RatesPrintAsDecimals) {
    EXPECT_EQ(formatAudioRate(48000), "48000.0");
    EXPECT_EQ(formatAudioRate(0), "0.0");
    EXPECT_EQ(formatAudioRate(-1), "-1.0");
    EXPECT_EQ(formatAudioRate(44100.5), "44100.5");
    EXPECT_EQ(formatAudioRate(std::nan("")), "nan");
}

TEST(AudioSampleConversionTest, PcmChunksAreLittleEndian) {
    // -2 is 0xfffe in two's complement, so its low byte fe comes first and ff second.
    const std::vector<std::int16_t> samples = {1, -2, 0x1234};
    EXPECT_EQ(makePcmChunk(samples), (PcmChunk{0x01, 0x00, 0xfe, 0xff, 0x34, 0x12}));
}

// Rounding floats straight into a chunk gives the bytes of rounding them to
// 16-bit samples (then the microphone gain) and packing those.
TEST(AudioSampleConversionTest, FloatSamplesRoundStraightIntoAChunk) {
    const std::vector<float> floats = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -7.0f, 0.25f, -0.000015f, 0.3333f, std::nanf("")};
    std::vector<std::int16_t> rounded;
    for (float value : floats) rounded.push_back(floatToPcm16(value));
    // The expected bytes come from floatToPcm16, so this holds the two paths to the same result,
    // out-of-range and NaN input included, without fixing what that result is.
    EXPECT_EQ(makePcmChunk(std::span<const float>(floats)), makePcmChunk(rounded));
    for (const float gain : {0.0f, 0.5f, 1.0f, 1.7f, 4.0f}) {
        SCOPED_TRACE(gain);
        std::vector<std::int16_t> gained;
        // The gain works on samples already rounded. Applying it to the floats first could round
        // differently by one step, so the order is part of what is compared.
        for (std::int16_t sample : rounded) gained.push_back(applyMicrophoneGain(sample, gain));
        EXPECT_EQ(makePcmChunk(std::span<const float>(floats), gain), makePcmChunk(gained));
    }
    EXPECT_TRUE(makePcmChunk(std::span<const float>()).empty());
}

// Chunks are rounded eight samples a step with a tail one by one: at every
// length, each sample is its own floatToPcm16 (then applyMicrophoneGain).
TEST(AudioSampleConversionTest, EverySampleRoundsAsItsOwnAtAnyLength) {
    std::mt19937 random(20270103);
    std::uniform_real_distribution<float> sample(-1.25f, 1.25f);
    // The multiples of 1/32767 at 0.5 and 1.5 lie halfway between two steps, where rounding rules
    // differ; the others cover full scale, negative zero and non-finite input.
    const float edges[] = {1.0f, -1.0f, 0.5f / 32767, -0.5f / 32767, 1.5f / 32767, -0.0f,
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    // Up to 27 samples gives none to three full steps of eight, with each tail length from 0 to 7.
    for (std::size_t length = 0; length <= 27; ++length) {
        std::vector<float> floats(length);
        for (std::size_t index = 0; index < length; ++index) {
            // Every third sample is an edge value, and adding the length shifts which one: at
            // length 10, index 6 takes edges[(2 + 10) % 9], the fourth. Edge values so land in
            // different places of a step and of the tail.
            floats[index] = index % 3 == 0 ? edges[(index / 3 + length) % std::size(edges)] : sample(random);
        }
        std::vector<std::int16_t> rounded;
        for (float value : floats) rounded.push_back(floatToPcm16(value));
        SCOPED_TRACE(std::to_string(length) + " samples");
        EXPECT_EQ(makePcmChunk(std::span<const float>(floats)), makePcmChunk(rounded));
        for (const float gain : {0.0f, 0.25f, 1.0f, 1.3f, 8.0f, std::numeric_limits<float>::quiet_NaN()}) {
            SCOPED_TRACE(gain);
            std::vector<std::int16_t> gained;
            for (std::int16_t value : rounded) gained.push_back(applyMicrophoneGain(value, gain));
            EXPECT_EQ(makePcmChunk(std::span<const float>(floats), gain), makePcmChunk(gained));
        }
    }
}

// The float output is what the 16-bit output is rounded from.
TEST(AudioResamplerTest, ConvertGivesTheFloatsThatProcessRounds) {
    // Two converters are needed because each keeps filter state: a single one would take every
    // block in twice and its two outputs would not match.
    auto rounding = AudioResampler::make(44100, 16000);
    auto floating = AudioResampler::make(44100, 16000);
    ASSERT_NE(rounding, nullptr);
    ASSERT_NE(floating, nullptr);
    std::vector<std::int16_t> output;
    std::span<const float> converted;
    for (std::size_t block = 0; block < 20; ++block) {
        std::vector<float> stereo(2 * 441);
        for (std::size_t n = 0; n < stereo.size(); ++n) {
            // The sine's argument counts on across blocks, so the signal has no jump at a block's
            // start.
            stereo[n] = 0.6f * static_cast<float>(std::sin(0.05 * static_cast<double>(block * stereo.size() + n)));
        }
        ASSERT_FALSE(rounding->process(stereo.data(), 441, 2, output).has_value());
        ASSERT_FALSE(floating->convert(stereo.data(), 441, 2, converted).has_value());
        // Equal sizes are asserted first, since the loop below indexes converted by output's
        // length.
        ASSERT_EQ(converted.size(), output.size());
        for (std::size_t n = 0; n < output.size(); ++n) ASSERT_EQ(floatToPcm16(converted[n]), output[n]) << n;
    }
}

TEST(AudioResamplerTest, KeepsItsStateAcrossBlocks) {
    // One second in 100 blocks of different sizes comes out as one second,
    // give or take the filter's delay, and the tone keeps its level.
    auto resampler = AudioResampler::make(48000, 16000);
    ASSERT_NE(resampler, nullptr);
    std::vector<std::int16_t> output;
    std::vector<std::int16_t> all;
    std::size_t position = 0;
    for (int block = 0; position < 48000; ++block) {
        // Blocks of 660 and 300 frames alternate, 960 a pair, so fifty pairs make exactly the
        // 48000 frames.
        const std::size_t frames = std::min<std::size_t>(block % 2 ? 300 : 660, 48000 - position);
        std::vector<float> input(frames);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            input[frame] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * (position + frame) / 48000.0));
        }
        position += frames;
        ASSERT_FALSE(resampler->process(input.data(), frames, 1, output).has_value());
        all.insert(all.end(), output.begin(), output.end());
    }
    // 48000 frames at a third of the rate make 16000 samples. Nothing flushes the filter at the
    // end, so somewhat fewer may come out, but never more.
    EXPECT_GT(all.size(), 14500u);
    EXPECT_LE(all.size(), 16000u);
    int peak = 0;
    // Only the second half is measured, well clear of the filter's start; half of full scale is
    // about 16384.
    for (std::size_t index = all.size() / 2; index < all.size(); ++index) peak = std::max(peak, std::abs(int(all[index])));
    EXPECT_NEAR(peak, 16384, 200);
    // An input rate of zero or NaN yields no converter, so callers must check the pointer.
    EXPECT_EQ(AudioResampler::make(0, 16000), nullptr);
    EXPECT_EQ(AudioResampler::make(std::nan(""), 16000), nullptr);
}

TEST(AudioResamplerTest, LetsASoundOutSoonAfterItEnters) {
    // A converter holds samples back until its filter has seen enough of
    // what follows. Counted in input time from the end of the block that
    // carried a click to the end of the block whose output first holds it,
    // that hold must stay well within a frame: the stream's latency is built on it.
    struct Case {
        double inputRate;
        std::size_t blockFrames;
    };
    for (const Case& c : {Case{48000, 512}, Case{44100, 512}, Case{48000, 128}, Case{32000, 320}}) {
        SCOPED_TRACE(std::to_string(int(c.inputRate)) + " Hz in blocks of " + std::to_string(c.blockFrames));
        auto resampler = AudioResampler::make(c.inputRate, 16000);
        ASSERT_NE(resampler, nullptr);
        // At 48 kHz this is frame 12000, which in blocks of 512 lies in the block from 11776 to
        // 12288.
        const auto clickFrame = static_cast<std::size_t>(c.inputRate / 4);  // 250 ms in
        std::optional<std::size_t> clickBlockEnd;
        std::optional<std::size_t> releaseBlockEnd;
        std::vector<std::int16_t> output;
        for (std::size_t position = 0; position < static_cast<std::size_t>(c.inputRate) && !releaseBlockEnd;
             position += c.blockFrames) {
            std::vector<float> input(c.blockFrames, 0.0f);
            if (clickFrame >= position && clickFrame < position + c.blockFrames) {
                input[clickFrame - position] = 0.9f;
                clickBlockEnd = position + c.blockFrames;
            }
            ASSERT_FALSE(resampler->process(input.data(), input.size(), 1, output).has_value());
            // The click's energy, spread by the filter, peaks far above silence.
            const bool released = std::any_of(output.begin(), output.end(), [](std::int16_t s) { return std::abs(int(s)) > 2000; });
            // Output from the click's own block counts as a hold of zero; the loop stops at the
            // first release.
            if (clickBlockEnd && released) releaseBlockEnd = position + c.blockFrames;
        }
        // Both must be set before they are read below; a click that never came out within the
        // second fails here.
        ASSERT_TRUE(clickBlockEnd && releaseBlockEnd);
        const double heldMs = double(*releaseBlockEnd - *clickBlockEnd) * 1000.0 / c.inputRate;
        // The hold grows in whole blocks: at 48 kHz, one more block of 512 is 10.7 ms and passes,
        // two are 21.3 ms and fail. In blocks of 128, six more make exactly 16 ms.
        EXPECT_LE(heldMs, 16.0);
    }
}

}  // namespace
}  // namespace kestova
