/*
 * Checks the addition of two 16-bit PCM streams at three levels: whole chunks through mixPcm, the
 * in-place mixPcmInto, and the raw byte routines mixSamples and mixSamplesScalar. Hand-written
 * cases fix the clamping and length rules. Seeded random data then ties the variants together:
 * in-place results must equal those in a new chunk, mixSamples must equal mixSamplesScalar, and
 * the latter must equal saturatingAdd applied to each sample.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture/SaturatingPcmMix.h"
#include "capture/tests/PcmTestChunks.h"

using namespace kestova;

using kestova::test::pcm;

TEST(SaturatingPcmMixTest, SaturatesAtTheSixteenBitRange) {
    struct Case {
        int microphone, systemAudio, mixed;
    };
    // Besides clear overflows, the cases sit on the limits: 16384 + 16383 is exactly 32767 and
    // needs no clamping, 32767 + 1 is the first sum that does, and 32767 - 32768 must give -1.
    const Case cases[] = {
        {30000, 10000, 32767},  {-30000, -10000, -32768}, {100, -300, -200},     {32767, 1, 32767},
        {-32768, -1, -32768},   {32767, -32768, -1},      {32767, 32767, 32767}, {-32768, -32768, -32768},
        {0, 0, 0},              {16384, 16383, 32767},    {-16384, -16384, -32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.microphone) + " + " + std::to_string(c.systemAudio));
        EXPECT_EQ(mixPcm(pcm({c.microphone}), pcm({c.systemAudio})), pcm({c.mixed}));
    }
}

TEST(SaturatingPcmMixTest, MixesTheCommonWholeSamples) {
    // The shorter chunk sets the length in either argument order, and the third sample is dropped,
    // not passed through unmixed.
    const PcmChunk longer = pcm({1, 2, 3});
    EXPECT_EQ(mixPcm(longer, pcm({10, 20})), pcm({11, 22}));
    EXPECT_EQ(mixPcm(pcm({10, 20}), longer), pcm({11, 22}));
    // A trailing odd byte is not a sample.
    PcmChunk odd = pcm({5, 6});
    // Five bytes hold two whole samples, so the result is 5 + 1 and 6 + 2. A chunk of one byte
    // holds none and gives an empty result.
    odd.push_back(0x7F);
    EXPECT_EQ(mixPcm(odd, longer), pcm({6, 8}));
    EXPECT_TRUE(mixPcm({}, longer).empty());
    EXPECT_TRUE(mixPcm(PcmChunk{0x01}, longer).empty());
}

// Mixing into the system audio's own chunk gives the bytes of a new one.
TEST(SaturatingPcmMixTest, MixingInPlaceEqualsMixingIntoANewChunk) {
    // The fixed seed repeats the same bytes on each run, so a failing size pair can be reproduced.
    std::mt19937 random(20270103);
    for (const auto& [microphoneBytes, systemAudioBytes] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 0}, {0, 640}, {640, 640}, {640, 641}, {641, 640}, {33, 97}, {2048, 682}, {682, 2048}}) {
        SCOPED_TRACE(std::to_string(microphoneBytes) + " + " + std::to_string(systemAudioBytes));
        PcmChunk microphone(microphoneBytes), systemAudio(systemAudioBytes);
        for (auto& byte : microphone) byte = static_cast<std::uint8_t>(random());
        for (auto& byte : systemAudio) byte = static_cast<std::uint8_t>(random());
        // Must be computed first, because mixPcmInto overwrites its second argument. The
        // comparison includes the size: with 33 and 97 bytes the system audio chunk must shrink to
        // 16 samples, 32 bytes.
        const PcmChunk expected = mixPcm(microphone, systemAudio);
        mixPcmInto(microphone, systemAudio);
        EXPECT_EQ(systemAudio, expected);
    }
}

// The fast path must give exactly the per-sample definition, for every length
// (vector body and tail), alignment and aliasing.
TEST(SaturatingPcmMixTest, FastPathEqualsTheScalarDefinitionOnRandomData) {
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> byte(0, 255);
    // Half the buffers lean to the extremes so that saturation is common.
    std::uniform_int_distribution<int> loud(0, 1);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t samples = random() % 700;
        // An offset of 1 puts the samples at an odd distance from the start of the buffer, so the
        // mixing cannot rely on two-byte alignment.
        const std::size_t offset = random() % 3;
        std::vector<std::uint8_t> a(2 * samples + offset), b(2 * samples + offset);
        const bool extremes = loud(random) == 1;
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<std::uint8_t>(byte(random));
            b[i] = static_cast<std::uint8_t>(byte(random));
            // Picks each sample's high byte, which sits at odd indexes for offsets 0 and 2 and at
            // even ones for offset 1. With 0x70 set, a positive sample is at least 28672, so two
            // of them sum to 57344 or more and clamp to 32767.
            if (extremes && i % 2 == (offset + 1) % 2) {
                a[i] = static_cast<std::uint8_t>(a[i] | 0x70);
                b[i] = static_cast<std::uint8_t>(b[i] | 0x70);
            }
        }
        std::vector<std::uint8_t> expected(2 * samples), fast(2 * samples);
        mixSamplesScalar(a.data() + offset, b.data() + offset, expected.data(), samples);
        mixSamples(a.data() + offset, b.data() + offset, fast.data(), samples);
        ASSERT_EQ(fast, expected) << "samples " << samples << " offset " << offset;

        // Per sample against saturatingAdd, so the reference itself is checked.
        for (std::size_t i = 0; i < samples; ++i) {
            auto sample = [&](const std::vector<std::uint8_t>& v, std::size_t at) {
                return static_cast<std::int16_t>(static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8)));
            };
            ASSERT_EQ(sample(expected, 2 * i),
                      saturatingAdd(sample(a, offset + 2 * i), sample(b, offset + 2 * i)));
        }

        // In place, as a caller mixing into its own buffer would.
        std::vector<std::uint8_t> inPlace(a.begin() + static_cast<std::ptrdiff_t>(offset), a.end());
        // The output is the first input itself, so each input sample must be read before its place
        // is overwritten. The copy drops the offset while b keeps it, so the two inputs can also
        // differ in alignment.
        mixSamples(inPlace.data(), b.data() + offset, inPlace.data(), samples);
        ASSERT_EQ(inPlace, expected);
    }
}
