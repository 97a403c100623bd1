#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "capture/MicrophoneDriftController.h"

using namespace kestova;

namespace {

constexpr double kMillisecond = 16;  // samples
constexpr std::size_t kTake = 341;
constexpr std::size_t kMicrophoneChunk = 683;
constexpr std::uint64_t kTakeNs = 21'312'500;  // 341 samples at 16 kHz

// The delay as the mix sees it, reduced to what the controller acts on: each
// take the microphone gains its drift and loses the correction the
// controller reads at.
struct Plant {
    MicrophoneDriftController controller;
    double delay = 0;
    double driftPpm = 0;
    std::uint64_t nowNs = 1'000'000'000;
    std::vector<MicrophoneDriftController::LimitReached> reports;

    // Runs `seconds` of takes; returns the largest distance from the target.
    double run(double seconds, bool disturbed = false) {
        double furthest = 0;
        const auto takes = static_cast<int>(seconds * 16000 / kTake);
        for (int take = 0; take < takes; ++take) {
            if (take % 2 == 0) controller.microphoneChunk(kMicrophoneChunk, nowNs);
            delay += static_cast<double>(kTake) * (driftPpm / 1e6 - controller.correctionPpm() / 1e6);
            nowNs += kTakeNs;
            if (auto report = controller.observeTake(delay, kTake, nowNs, disturbed)) reports.push_back(*report);
            furthest = std::max(furthest, std::abs(delay - controller.targetDelay()));
        }
        return furthest;
    }
};

}  // namespace

TEST(MicrophoneDriftControllerTest, TheTargetIsTheLongerUsualChunkAndThirtyMilliseconds) {
    struct Case {
        std::vector<std::size_t> microphoneChunks;
        std::size_t take;
        double target;
    };
    for (const Case& c : std::vector<Case>{{{683, 682, 683}, 341, 683 + 480},
                                           {{683, 682, 1365, 683, 682}, 341, 683 + 480},
                                           {{4096}, 341, 4096 + 480},
                                           {{160}, 341, 341 + 480},
                                           {{}, 341, 341 + 480}}) {
        SCOPED_TRACE(c.target);
        MicrophoneDriftController controller;
        for (auto chunk : c.microphoneChunks) controller.microphoneChunk(chunk, 0);
        controller.observeTake(0, c.take, 1'000'000'000, false);
        EXPECT_NEAR(controller.targetDelay(), c.target, 0.001);
    }
}

// A microphone that hands over two chunks at once every 85 ms (PipeWire does)
// needs the delay to cover the wait; a stall now and then, or a stop, does not
// make it longer.
TEST(MicrophoneDriftControllerTest, TheTargetCoversTheLongestWaitBetweenDeliveriesThatRecurs) {
    MicrophoneDriftController controller;
    std::uint64_t now = 1'000'000'000;
    // Seconds of takes with a delivery of two chunks every `takesApart`
    // takes, and a longer wait at the start of some of them.
    auto run = [&](int seconds, int takesApart, std::uint64_t firstWaitNs = 0) {
        for (int second = 0; second < seconds; ++second) {
            now += firstWaitNs;
            for (int take = 0; take < 47; ++take) {
                now += kTakeNs;
                if (take % takesApart == 0) {
                    controller.microphoneChunk(683, now);
                    controller.microphoneChunk(683, now);
                }
                controller.observeTake(controller.targetDelay(), kTake, now, false);
            }
        }
    };
    run(10, 2);
    EXPECT_NEAR(controller.targetDelay(), 683 + 480, 1) << "steady chunks: one chunk's wait";
    run(1, 4);
    EXPECT_NEAR(controller.targetDelay(), 683 + 480, 1) << "a second of it is no pattern";
    run(3, 4);
    EXPECT_NEAR(controller.targetDelay(), 1364 + 480, 1) << "two chunks at once, 85 ms apart";

    run(1, 4, 200'000'000);
    run(1, 4, 3'000'000'000);
    EXPECT_NEAR(controller.targetDelay(), 1364 + 480, 1) << "a stall and a stop";

    run(60, 2);
    EXPECT_NEAR(controller.targetDelay(), 683 + 480, 1) << "a minute of steady chunks later";
}

// Whatever the two clocks do within the limit, the rate settles on the
// drift, and while it learns it the delay strays by about 2.7 ms per 0.1 %.
TEST(MicrophoneDriftControllerTest, LearnsTheDriftAndHoldsTheDelay) {
    struct Case {
        double driftPpm;
        // The furthest the delay may stray while the controller learns it.
        double furthestMs;
    };
    for (const Case& c : std::vector<Case>{{-9000, 25}, {-5000, 14}, {-2000, 6}, {-300, 1}, {0, 0.01},
                                           {300, 1}, {2000, 6}, {5000, 14}, {9000, 25}}) {
        SCOPED_TRACE(std::to_string(c.driftPpm) + " ppm");
        Plant plant;
        plant.driftPpm = c.driftPpm;
        plant.delay = 683 + 480;  // the target of these chunks
        EXPECT_LE(plant.run(120), c.furthestMs * kMillisecond);
        EXPECT_NEAR(plant.controller.correctionPpm(), c.driftPpm, 10);
        EXPECT_LE(plant.run(600), 0.2 * kMillisecond) << "settled";
    }
}

TEST(MicrophoneDriftControllerTest, ADisturbedSecondKeepsTheRate) {
    Plant plant;
    plant.driftPpm = 700;
    plant.delay = 1163;
    plant.run(120);
    const double learned = plant.controller.correctionPpm();
    ASSERT_NEAR(learned, 700, 10);
    plant.delay = 50000;  // a microphone that ran dry, say
    plant.run(10, /*disturbed=*/true);
    EXPECT_EQ(plant.controller.correctionPpm(), learned);
}

TEST(MicrophoneDriftControllerTest, ASecondEndsOnlyWhenItsSamplesAndItsTimeHavePassed) {
    struct Case {
        std::string name;
        std::uint64_t stepNs;  // between takes; 0: no time at all
        bool corrected;
    };
    for (const Case& c : std::vector<Case>{{"a second's samples in half a second", kTakeNs / 2, false},
                                           {"a second's samples in a second", kTakeNs, true},
                                           {"a second's samples with no times", 0, true}}) {
        SCOPED_TRACE(c.name);
        MicrophoneDriftController controller;
        std::uint64_t now = c.stepNs == 0 ? 0 : 1'000'000'000;
        for (std::size_t samples = 0; samples < 16000 + kTake; samples += kTake) {
            now += c.stepNs;
            controller.observeTake(5000, kTake, now, false);
        }
        EXPECT_EQ(controller.correctionPpm() != 0, c.corrected);
    }
}

TEST(MicrophoneDriftControllerTest, ReportsTheMeasuredDriftOncePerEpisodeAtTheLimit) {
    Plant plant;
    plant.driftPpm = 15000;
    plant.delay = 1163;
    plant.run(120);
    ASSERT_EQ(plant.reports.size(), 1u);
    EXPECT_NEAR(plant.reports[0].measuredDriftPpm, 15000, 20);
    EXPECT_EQ(plant.controller.correctionPpm(), MicrophoneDriftController::kCorrectionLimitPpm);

    // Back within the limit for less than the end of an episode, and beyond
    // it again: the same episode.
    plant.driftPpm = 0;
    while (plant.controller.correctionPpm() >= MicrophoneDriftController::kCorrectionLimitPpm) plant.run(1);
    plant.run(10);
    plant.driftPpm = 15000;
    plant.run(60);
    EXPECT_EQ(plant.reports.size(), 1u);

    // Long enough within it, then beyond it the other way: a new one.
    plant.driftPpm = 0;
    plant.delay = plant.controller.targetDelay();
    plant.run(600);
    plant.driftPpm = -12000;
    plant.run(60);
    ASSERT_EQ(plant.reports.size(), 2u);
    EXPECT_NEAR(plant.reports[1].measuredDriftPpm, -12000, 20);
}

TEST(MicrophoneDriftControllerTest, ResetForgetsTheLearnedDrift) {
    Plant plant;
    plant.driftPpm = 3000;
    plant.delay = 1163;
    plant.run(60);
    ASSERT_NE(plant.controller.correctionPpm(), 0);
    plant.controller.reset();
    EXPECT_EQ(plant.controller.correctionPpm(), 0);
    EXPECT_EQ(plant.controller.ratio(), 1.0);
}
