/*
 * Feeds a silence detector chunks of constant samples stamped with made-up times, and checks the
 * choice and wording of the microphone warnings. A table row is a list of zero or nonzero chunks;
 * the test body gives them in order to a fresh detector, counts the calls that report a change and
 * compares the final verdict. The rows pull apart the two conditions for silence, enough zero
 * samples and enough time on the clock, by meeting one without the other. The warning tests are
 * plain value checks and share no state with the detector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/MicrophoneSilenceDetector.h"
#include "capture/MicrophoneWarning.h"
#include "capture/tests/PcmTestChunks.h"

using namespace kestova;

using kestova::test::constant;

namespace {

constexpr MicrophoneSilenceDetector::TimeNs kSilenceStart = 5'000'000'000;
// Turns ms after kSilenceStart into the detector's ns: silenceAt(100) is 5,000,000,000 +
// 100,000,000 = 5,100,000,000.
constexpr MicrophoneSilenceDetector::TimeNs silenceAt(long long value) {
    return kSilenceStart + static_cast<MicrophoneSilenceDetector::TimeNs>(value) * 1'000'000;
}

// 100 ms of 16 kHz samples.
constexpr std::size_t kChunkSamples = 1600;

struct SilenceCase {
    std::string name;
    // Chunks of 100 ms, each delivered at its own time in ms after kSilenceStart,
    // and whether it holds only zeros.
    struct Chunk {
        long long atMs;
        bool zero;
    };
    std::vector<Chunk> chunks;
    bool expectSilent;
    // Counts the calls to add that returned true: silence that sets in and then ends makes 2, a
    // run that just goes on stays at 1.
    int expectChanges;
};

// The chunk at index i is stamped fromMs + i * everyMs, so zeroRun(100, 100) runs from 100 to
// 10000 ms and zeroRun(100, 100, 10) only to 1090 ms, with the same number of samples.
std::vector<SilenceCase::Chunk> zeroRun(long long fromMs, int chunks, long long everyMs = 100) {
    std::vector<SilenceCase::Chunk> run;
    for (int i = 0; i < chunks; ++i) run.push_back({fromMs + i * everyMs, true});
    return run;
}

std::vector<SilenceCase::Chunk> join(std::vector<SilenceCase::Chunk> a, const std::vector<SilenceCase::Chunk>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class MicrophoneSilenceDetectorTest : public testing::TestWithParam<SilenceCase> {};

TEST_P(MicrophoneSilenceDetectorTest, JudgesTheZeroRun) {
    const auto& scenario = GetParam();
    MicrophoneSilenceDetector detector;
    int changes = 0;
    for (const auto& chunk : scenario.chunks) {
        // A sound chunk holds the value 3, so even a tiny nonzero sample has to end the run.
        if (detector.add(constant(chunk.zero ? 0 : 3, kChunkSamples), silenceAt(chunk.atMs))) ++changes;
    }
    EXPECT_EQ(detector.isSilent(), scenario.expectSilent);
    EXPECT_EQ(changes, scenario.expectChanges);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MicrophoneSilenceDetectorTest,
    testing::Values(
        // 100 chunks of 100 ms: the run covers exactly 10 s.
        SilenceCase{"TenSecondsOfZerosAreSilence", zeroRun(100, 100), true, 1},
        SilenceCase{"JustUnderTenSecondsIsNot", zeroRun(100, 99), false, 0},
        // One sample of sound just before the limit starts the count again.
        SilenceCase{"SoundEndsTheRun", join(join(zeroRun(100, 99), {{10000, false}}), zeroRun(10100, 99)), false, 0},
        SilenceCase{"SoundAfterSilenceClearsIt", join(zeroRun(100, 101), {{10200, false}}), false, 2},
        // A backlog of 10 s of zeros delivered within 1 s is not 10 s of
        // silence by the clock.
        SilenceCase{"BufferedBurstIsNotSilence", zeroRun(100, 100, 10), false, 0},
        // 10 s pass, but only 5 s of zero samples came: not judged by the clock alone.
        SilenceCase{"ClockAloneIsNotSilence", zeroRun(100, 50, 200), false, 0},
        SilenceCase{"SilenceStaysWhileZerosGoOn", zeroRun(100, 300), true, 1}),
    [](const testing::TestParamInfo<SilenceCase>& testCase) { return testCase.param.name; });

// GoogleTest fails a plain TEST that shares a suite name with a fixture class, so this suite's
// name has to differ from MicrophoneSilenceDetectorTest.
TEST(MicrophoneSilenceDetector, ResetForgetsTheRun) {
    MicrophoneSilenceDetector detector;
    for (int i = 0; i < 100; ++i) detector.add(constant(0, kChunkSamples), silenceAt(100 + i * 100));
    ASSERT_TRUE(detector.isSilent());
    detector.reset();
    EXPECT_FALSE(detector.isSilent());
    EXPECT_EQ(detector.zeroSamples(), 0u);
    // This chunk comes 10 s after the last one, so a run start left over from before the reset
    // would already span the time limit; the count must hold this chunk's 1600 samples alone.
    detector.add(constant(0, kChunkSamples), silenceAt(20000));
    EXPECT_FALSE(detector.isSilent());
    EXPECT_EQ(detector.zeroSamples(), kChunkSamples);
}

TEST(MicrophoneWarning, StrongestWarningWins) {
    struct Case {
        bool monitor, muted, silent;
        MicrophoneWarning expected;
    };
    // Stronger conditions are added while the weaker ones stay set: silent, then muted over
    // silent, then the missing microphone over both.
    for (const auto& c : std::vector<Case>{{false, false, false, MicrophoneWarning::none},
                                           {false, false, true, MicrophoneWarning::silent},
                                           {false, true, true, MicrophoneWarning::muted},
                                           {true, true, true, MicrophoneWarning::noMicrophone},
                                           {true, false, false, MicrophoneWarning::noMicrophone}}) {
        EXPECT_EQ(microphoneWarningFor(c.monitor, c.muted, c.silent), c.expected)
            << c.monitor << c.muted << c.silent;
    }
}

TEST(MicrophoneWarning, EveryWarningSaysWhatIsWrongAndWhatToDo) {
    EXPECT_EQ(presentMicrophoneWarning(MicrophoneWarning::none).shortText, "");
    EXPECT_EQ(presentMicrophoneWarning(MicrophoneWarning::muted).shortText, "microphone muted");
    EXPECT_EQ(presentMicrophoneWarning(MicrophoneWarning::noMicrophone).shortText, "no microphone");
    EXPECT_EQ(presentMicrophoneWarning(MicrophoneWarning::silent).shortText, "microphone silent");
    for (auto warning : {MicrophoneWarning::muted, MicrophoneWarning::noMicrophone, MicrophoneWarning::silent}) {
        const auto texts = presentMicrophoneWarning(warning);
        EXPECT_NE(texts.advice.find("sound settings"), std::string_view::npos) << toString(warning);
        EXPECT_EQ(texts.title.substr(0, 9), "Kestova: ") << toString(warning);
    }
}

}  // namespace
