/*
 * Feeds EchoDelayFinder pairs of loudness values, one for the speaker and one for the microphone
 * per 10 ms frame, and checks the lag it reports and whether it still hears an echo. The signals
 * are synthetic: seeded talk, the same talk delayed and made quieter, unrelated talk, constant
 * noise and silence. One test goes through a range of lags, one through inputs that must give no
 * finding, and one follows the finder over 30 s as the echo stays or ends.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "capture/EchoDelayFinder.h"

using namespace kestova;

namespace {

// Loudness of speech-like talk, per 10 ms frame: syllables and pauses.
std::vector<double> talkLevels(std::size_t frames, unsigned seed) {
    // Each seed gives its own talk, repeatable from run to run, so two seeds stand for two
    // unrelated talkers.
    std::mt19937 random(seed);
    // Runs of 80 to 300 ms. The changing lengths give the talk an irregular rhythm, so a shifted
    // copy lines up well at its own lag and poorly at others.
    std::uniform_int_distribution<int> length(8, 30);
    std::uniform_real_distribution<double> loudness(500, 5000);
    std::vector<double> levels;
    bool speaking = true;
    while (levels.size() < frames) {
        const int run = length(random);
        const double level = speaking ? loudness(random) : 0.0;
        for (int frame = 0; frame < run; ++frame) levels.push_back(level);
        speaking = !speaking;
    }
    // The last run may go past the end, by up to 29 frames, and is cut here.
    levels.resize(frames);
    return levels;
}

std::optional<std::size_t> finding(const std::vector<double>& reference, const std::vector<double>& microphone) {
    EchoDelayFinder finder;
    // Indexes both by the reference's length, so the microphone's vector must be at least as long.
    for (std::size_t frame = 0; frame < reference.size(); ++frame) finder.addFrame(reference[frame], microphone[frame]);
    return finder.lagFrames();
}

}  // namespace

TEST(EchoDelayFinderTest, FindsTheLagAtWhichTheMicrophoneFollowsTheSpeaker) {
    const auto speaker = talkLevels(600, 1);
    for (std::size_t lag : {0u, 2u, 12u, 20u, 35u, 50u}) {
        std::vector<double> heard(speaker.size(), 3.0);  // the microphone's own noise
        // With a lag of 12 frames, heard[12] gets a fifth of speaker[0]: loudness 1000 arrives as
        // 200 on top of the noise of 3, 120 ms late. The frames before the lag hold noise alone.
        for (std::size_t frame = lag; frame < speaker.size(); ++frame) heard[frame] += speaker[frame - lag] * 0.2;
        EXPECT_EQ(finding(speaker, heard), lag) << lag;
    }
}

TEST(EchoDelayFinderTest, FindsNothingWithoutAnEchoOrWithoutAFarEnd) {
    const auto speaker = talkLevels(600, 2);
    const auto otherTalker = talkLevels(600, 3);
    const std::vector<double> noise(600, 3.0);
    const std::vector<double> silence(600, 0.0);
    // A headset: the microphone hears only its own talker.
    EXPECT_EQ(finding(speaker, otherTalker), std::nullopt);
    EXPECT_EQ(finding(speaker, noise), std::nullopt);
    // The speaker plays nothing: nothing to find, whatever the microphone hears.
    EXPECT_EQ(finding(silence, otherTalker), std::nullopt);
    // Too short a window for a finding (2 s).
    std::vector<double> shortSpeaker(speaker.begin(), speaker.begin() + 190);
    // The two signals are identical, a perfect match at lag 0, so the 1.9 s length is what must
    // prevent a finding.
    EXPECT_EQ(finding(shortSpeaker, shortSpeaker), std::nullopt);
}

TEST(EchoDelayFinderTest, HearsTheEchoUntilTenSecondsOfTheSpeakerBringNoneBack) {
    const auto speaker = talkLevels(3000, 4);
    const auto otherTalker = talkLevels(3000, 5);
    struct Case {
        const char* what;
        bool echoStays;
        bool nearTalks;
        bool heardAtEnd;
    };
    // After 6 s of the speaker coming back alone, 24 s more:
    const std::vector<Case> cases = {
        {"the echo alone", true, false, true},
        {"the echo and the near end talking over it", true, true, true},
        {"a headset: only the near end", false, true, false},
    };
    for (const auto& c : cases) {
        EchoDelayFinder finder;
        for (std::size_t frame = 0; frame < speaker.size(); ++frame) {
            const bool early = frame < 600;
            double heard = 3.0;
            // Starting at frame 12 keeps the unsigned index from wrapping. In the headset case the
            // echo stops at frame 600, so the last 12 early frames never come back.
            if ((early || c.echoStays) && frame >= 12) heard += speaker[frame - 12] * 0.2;
            if (!early && c.nearTalks) heard += otherTalker[frame];
            finder.addFrame(speaker[frame], heard);
            // The last frame of the first 6 s: each case must have found the echo before its
            // conditions change.
            if (frame == 599) {
                EXPECT_TRUE(finder.hearsEcho()) << c.what;
            }
        }
        EXPECT_EQ(finder.hearsEcho(), c.heardAtEnd) << c.what;
        // The lag outlives the echo: in the headset case hearsEcho() has turned false, yet the
        // finder still reports 12.
        EXPECT_EQ(finder.lagFrames(), std::optional<std::size_t>{12}) << c.what;
    }
}
