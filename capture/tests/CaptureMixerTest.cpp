/*
 * Feeds CaptureMixer with microphone and system audio chunks at chosen times and checks what comes
 * out, what stays pending and what is logged. The system audio sets the pace: addMicrophone
 * queues, and mixSystemAudio takes as many microphone bytes as its own chunk has, with zeros for
 * what is lacking. A table of short event sequences covers the basic rules, a simulation covers
 * clock drift in sessions of up to an hour, and single tests trace the cap and the restart after
 * running dry. Samples are 16 bit at 16 kHz in one channel, so a millisecond is 16 samples or 32
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "capture/CaptureMixer.h"
#include "capture/tests/MicrophoneDriftSimulation.h"
#include "capture/tests/PcmTestChunks.h"
#include "core/Log.h"

using namespace kestova;
using namespace std::chrono_literals;

using kestova::test::constant;
using kestova::test::DriftScenario;
using kestova::test::pcm;

namespace {


// Not zero, because the mixer takes a time of 0 as no time at all; ms(0) has to count as a real
// arrival.
constexpr CaptureMixer::TimeNs kStart = 1'000'000'000;
constexpr CaptureMixer::TimeNs ms(long long value) {
    return kStart + static_cast<CaptureMixer::TimeNs>(value) * 1'000'000;
}

// One event of a scenario, at a time in milliseconds after kStart.
struct Microphone {
    CaptureMixer::TimeNs at;
    PcmChunk chunk;
    bool muted = false;
};
struct SystemAudio {
    CaptureMixer::TimeNs at;
    PcmChunk chunk;
    // What goes out: nothing, or this chunk (and whether it is the run's first).
    std::optional<PcmChunk> expected;
    // Looked at only when an output is expected.
    bool expectFirstOfRun = false;
};
// The restarts carry no time, as the mixer's restart calls take none.
struct RestartMicrophone {};
struct RestartSystemAudio {};
using Event = std::variant<Microphone, SystemAudio, RestartMicrophone, RestartSystemAudio>;

struct Scenario {
    std::string name;
    std::vector<Event> events;
    // In bytes, two for each sample.
    std::size_t pendingAfter;
};

// GoogleTest finds this overload by the argument's namespace and prints the name in place of the
// object's raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class CaptureMixerScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CaptureMixerScenarioTest, EmitsWhatTheSystemAudioClocksOut) {
    CaptureMixer mixer(true);
    int step = 0;
    // All events go to one mixer in order, so each result depends on the events before it.
    for (const auto& event : GetParam().events) {
        SCOPED_TRACE("event " + std::to_string(step++));
        if (const auto* mic = std::get_if<Microphone>(&event)) {
            mixer.addMicrophone(mic->chunk, mic->at, mic->muted);
        } else if (const auto* system = std::get_if<SystemAudio>(&event)) {
            const auto output = mixer.mixSystemAudio(system->chunk, system->at);
            // Has to be an ASSERT: the comparison below dereferences expected, which would be
            // undefined if only the mixer had a value.
            ASSERT_EQ(output.has_value(), system->expected.has_value());
            if (output) {
                // Compared over the whole chunk, so a sum out of range must be clamped: 30000 +
                // 10000 has to come out as 32767, not wrapped to a negative sample.
                EXPECT_EQ(output->chunk, *system->expected);
                // The mark belongs to the first chunk that goes out, not to the first one handed
                // in, and it returns after restartSystemAudio().
                EXPECT_EQ(output->isFirstOfRun, system->expectFirstOfRun);
            }
        } else if (std::holds_alternative<RestartMicrophone>(event)) {
            mixer.restartMicrophone();
        } else {
            mixer.restartSystemAudio();
        }
    }
    EXPECT_EQ(mixer.pendingBytes(), GetParam().pendingAfter);
}

// The system audio chunk at ms(0) makes that source active, so that a following microphone chunk
// is kept; it emits nothing itself, as no microphone is live yet. Zeros alone do not make a
// microphone live unless it is flagged as muted. In the scenario that leaves a rest, 50 samples
// are 100 bytes, 32 samples take 64 of them and 36 stay. The idle limit is 500 ms and inclusive: a
// chunk at 500 ms is kept as 16 bytes, while one at 501 ms leaves nothing pending, not even what
// arrived at 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, CaptureMixerScenarioTest,
    ::testing::Values(
        Scenario{"SystemAudioAloneEmitsNothingUntilTheMicrophoneIsLive",
                 {SystemAudio{ms(0), constant(2000, 4)}, Microphone{ms(10), constant(0, 4)},
                  SystemAudio{ms(20), constant(2000, 4)}},
                 0},
        Scenario{"ALiveMicrophoneIsMixedSampleBySampleWithSaturation",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), pcm({30000, -30000, 100, 1})},
                  SystemAudio{ms(20), pcm({10000, -10000, -300, 2}), pcm({32767, -32768, -200, 3}), true}},
                 0},
        Scenario{"TheFirstOutputOfARunIsMarkedOnce",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), constant(1000, 4)},
                  SystemAudio{ms(20), constant(2000, 2), constant(3000, 2), true},
                  SystemAudio{ms(30), constant(2000, 2), constant(3000, 2), false}},
                 0},
        Scenario{"EachSystemAudioChunkTakesItsLengthAndLeavesTheRest",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), constant(1000, 50)},
                  SystemAudio{ms(20), constant(2000, 32), constant(3000, 32), true}},
                 36},
        Scenario{"AMicrophoneBehindIsPaddedWithSilence",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), constant(1000, 15)},
                  SystemAudio{ms(20), constant(2000, 32),
                              [] {
                                  // The 15 samples the microphone has are mixed to 1000 + 2000 =
                                  // 3000; the other 17 of the 32 are system audio plus silence, so
                                  // they stay at 2000.
                                  PcmChunk mixed = constant(3000, 15);
                                  const PcmChunk rest = constant(2000, 17);
                                  mixed.insert(mixed.end(), rest.begin(), rest.end());
                                  return mixed;
                              }(),
                              true}},
                 0},
        Scenario{"OddBytesAreTrimmedToWholeSamples",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), PcmChunk{0x10, 0x00, 0x7F}},
                  SystemAudio{ms(20), PcmChunk{0x01, 0x00, 0x55}, PcmChunk{0x11, 0x00}, true}},
                 0},
        Scenario{"AMicrophoneMutedAtItsSourceIsLiveButSilent",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), constant(0, 4), true},
                  SystemAudio{ms(20), constant(2000, 4), constant(2000, 4), true}},
                 0},
        Scenario{"MicrophoneAudioIsDroppedWhileTheSystemAudioIsIdle",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(100), constant(1000, 8)},
                  Microphone{ms(501), constant(1000, 8)}},
                 0},
        Scenario{"MicrophoneAudioWaitsWhileTheSystemAudioIsExactlyAtTheIdleLimit",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(500), constant(1000, 8)}},
                 16},
        Scenario{"MicrophoneAudioBeforeAnySystemAudioIsDropped", {Microphone{ms(0), constant(1000, 8)}}, 0},
        Scenario{"ARestartedMicrophoneMustBeLiveAgain",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), constant(1000, 4)}, RestartMicrophone{},
                  SystemAudio{ms(20), constant(2000, 4)}},
                 0},
        Scenario{"ARestartOfTheSystemAudioDropsThePendingAudioAndStartsANewRun",
                 {SystemAudio{ms(0), constant(0, 2)}, Microphone{ms(10), constant(1000, 4)},
                  SystemAudio{ms(20), constant(2000, 2), constant(3000, 2), true},
                  RestartSystemAudio{},
                  SystemAudio{ms(30), constant(2000, 2), constant(2000, 2), true}},
                 0}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return param.param.name; });

TEST(CaptureMixerTest, TakingMicrophoneBytesPadsWithSilenceAndKeepsTheRest) {
    struct Case {
        std::size_t pending;
        std::size_t requested;
        std::size_t taken;
        std::size_t paddedZeros;
        std::size_t left;
    };
    // A request is cut to whole samples first: 3 bytes become 2 and 1 becomes 0. A shortage is
    // filled up: 30 pending of 64 requested gives 30 bytes and 34 zeros, with nothing left.
    for (const Case& c : std::vector<Case>{{100, 64, 64, 0, 36}, {30, 64, 64, 34, 0}, {64, 64, 64, 0, 0},
                                           {10, 3, 2, 0, 8}, {10, 1, 0, 0, 10}, {0, 8, 8, 8, 0}}) {
        SCOPED_TRACE(std::to_string(c.pending) + " pending, " + std::to_string(c.requested) + " requested");
        CaptureMixer mixer(true);
        // An empty chunk is enough to mark the system audio as active; without it the microphone
        // bytes would be dropped on arrival.
        mixer.mixSystemAudio({}, kStart);
        // The fill byte is not zero, so the zeros counted below can only be padding.
        mixer.addMicrophone(PcmChunk(c.pending, 0x11), kStart, false);
        const PcmChunk taken = mixer.takeMicrophoneBytes(c.requested);
        ASSERT_EQ(taken.size(), c.taken);
        EXPECT_EQ(std::count(taken.begin(), taken.end(), 0), static_cast<std::ptrdiff_t>(c.paddedZeros));
        EXPECT_EQ(mixer.pendingBytes(), c.left);
    }
}

TEST(CaptureMixerTest, SourceAgesFollowTheirLastChunkAndAZeroTimeCountsAsNone) {
    CaptureMixer mixer(true);
    EXPECT_FALSE(mixer.microphoneAge(ms(0)));
    EXPECT_FALSE(mixer.systemAudioAge(ms(0)));

    mixer.addMicrophone(constant(0, 4), ms(0), false);
    EXPECT_FALSE(mixer.microphoneAge(ms(10))) << "a microphone of only zeros has no age";
    mixer.addMicrophone(constant(5, 4), ms(100), false);
    mixer.addMicrophone(constant(0, 4), ms(300), false);
    EXPECT_EQ(mixer.microphoneAge(ms(1300)), 1000ms) << "zeros after live audio still count as delivery";

    mixer.mixSystemAudio(constant(1, 2), ms(200));
    EXPECT_EQ(mixer.systemAudioAge(ms(1200)), 1000ms);
    // The query lies 100 ms before the chunk at ms(200), and the age is held at 0 instead of going
    // below it.
    EXPECT_EQ(mixer.systemAudioAge(ms(100)), 0ns) << "a time in the past of the last chunk is no age";

    // The chunk stamped 0 replaces the earlier time, so the age known a moment ago is gone as
    // well.
    mixer.mixSystemAudio(constant(1, 2), 0);
    EXPECT_FALSE(mixer.systemAudioAge(ms(0)));

    // Both arrival times are forgotten, so neither source has an age until its next chunk.
    mixer.reset();
    EXPECT_FALSE(mixer.microphoneAge(ms(2000)));
    EXPECT_FALSE(mixer.systemAudioAge(ms(2000)));
}

TEST(CaptureMixerTest, WithoutASystemAudioSourceNothingWaits) {
    CaptureMixer mixer(false);
    // Without system audio there is no mixSystemAudio call to take the bytes, so they are not
    // kept. The arrival is still recorded, which is why the microphone has an age.
    mixer.addMicrophone(constant(1000, 8), ms(0), false);
    EXPECT_EQ(mixer.pendingBytes(), 0u);
    EXPECT_EQ(mixer.microphoneAge(ms(10)), 10ms);
}

// Long sessions: the microphone on a clock of its own. After the first half
// minute, in which a run settles from wherever its start left the delay and
// the drift is learned, the delay stays within the tolerance of where it
// settles, with no silence inserted into the microphone's audio and no more
// pending audio than the target needs.
struct DriftCase {
    DriftScenario scenario;
    // Runs of silence inside the microphone's audio (a microphone that stops).
    std::size_t gaps = 0;
};

void PrintTo(const DriftCase& driftCase, std::ostream* out) { *out << driftCase.scenario.name; }

class CaptureMixerDriftTest : public ::testing::TestWithParam<DriftCase> {};

TEST_P(CaptureMixerDriftTest, HoldsTheMicrophoneDelayWithinTheTolerance) {
    CapturedLog log;
    const auto& scenario = GetParam().scenario;
    CaptureMixer mixer(true);
    const auto run = test::simulateDrift(mixer, scenario);

    // Guards the range checks below, which a nearly empty run would pass: an hour has to give at
    // least 3240 offsets.
    ASSERT_GE(run.offsets.size(), static_cast<std::size_t>(scenario.seconds * 0.9)) << "the delay was seen throughout";
    const double tolerance = static_cast<double>(MicrophoneDriftController::delayTolerance.count());
    // The settled delay is measured from the run itself and not set beforehand, so the test fails
    // on movement around it, not on its absolute value.
    const double settled = run.medianOffset(scenario.seconds / 2);
    const auto [low, high] = run.offsetRange(30);
    EXPECT_GE(low, settled - tolerance);
    EXPECT_LE(high, settled + tolerance);
    EXPECT_EQ(run.gaps, GetParam().gaps);
    // The target (a delivery and 30 ms) and a delivery arriving on top of it.
    const double deliveryMs = scenario.microphoneChunkSamples * scenario.microphoneChunksPerDelivery / 16;
    // A chunk of 4096 samples is 4096 / 16 = 256 ms, which makes the target 286 ms.
    const double targetMs = deliveryMs + 30;
    const double chunkMs = deliveryMs;
    // At 32 bytes a millisecond the 4096-sample case may hold (286 + 256) x 32 = 17344 bytes plus
    // the tolerance.
    EXPECT_LE(static_cast<double>(run.maxPendingBytes), (targetMs + chunkMs + tolerance) * 32);
    EXPECT_EQ(mixer.pendingCapacityBytes(), 32000u) << "one second, taken once";
    // An empty log shows that the correction stayed below its limit and that no audio was dropped
    // at the cap.
    EXPECT_TRUE(log.lines().empty());
}

// A positive ppm is a microphone that runs faster than the system audio. The fields not set here
// keep the defaults of DriftScenario.
DriftScenario drifting(std::string name, double ppm, double seconds) {
    DriftScenario scenario;
    scenario.name = std::move(name);
    scenario.driftPpm = ppm;
    scenario.seconds = seconds;
    return scenario;
}

// Uncorrected, 1000 ppm adds up to 3.6 s in an hour and 5000 ppm to 18 s, both well over the one
// second that may be pending, so these runs pass only if the correction follows the drift.
INSTANTIATE_TEST_SUITE_P(
    Clocks, CaptureMixerDriftTest,
    ::testing::Values(
        DriftCase{drifting("MicrophoneFasterByPoint1PercentForAnHour", 1000, 3600)},
        DriftCase{drifting("MicrophoneSlowerByPoint1PercentForAnHour", -1000, 3600)},
        DriftCase{drifting("MicrophoneFasterByPoint5PercentForAnHour", 5000, 3600)},
        DriftCase{drifting("MicrophoneSlowerByPoint5PercentForAnHour", -5000, 3600)},
        DriftCase{[] {
            // The learned drift has to turn around at 600 s, long after the 30 s allowed for
            // settling, so the delay must hold through the turn too.
            auto scenario = drifting("AStepFromPoint2PercentFasterToPoint2PercentSlower", 2000, 1200);
            scenario.stepAtSecond = 600;
            scenario.driftAfterStepPpm = -2000;
            return scenario;
        }()},
        DriftCase{[] {
                      // The stop must show up as one run of silence, not as several short ones
                      // while the microphone comes back; hence the 1 below.
                      auto scenario = drifting("AMicrophoneThatStopsForThreeSecondsAndResumes", 500, 900);
                      scenario.stopFromSecond = 600;
                      scenario.stopToSecond = 603;
                      return scenario;
                  }(),
                  1},
        DriftCase{[] {
            auto scenario = drifting("ABluetoothMicrophoneDeliveringQuarterSecondChunks", 300, 1800);
            scenario.microphoneChunkSamples = 4096;
            return scenario;
        }()},
        DriftCase{[] {
            // Two chunks in one delivery double the delivery time and with it the target, although
            // the chunks keep their size.
            auto scenario = drifting("AMicrophoneHandingOverTwoChunksAtOnce", -300, 1800);
            scenario.microphoneChunksPerDelivery = 2;
            return scenario;
        }()}),
    [](const ::testing::TestParamInfo<DriftCase>& param) { return param.param.scenario.name; });

TEST(CaptureMixerTest, BeyondTheCorrectionLimitItSaysSoOnceAndDropsTheOldestAudioAtTheCap) {
    CapturedLog log;
    CaptureMixer mixer(true);
    // With 15000 ppm against a limit of 10000, about 5 ms of audio a second is left over. The drop
    // leaves 1001 - 925 = 76 ms, and filling up again would take some 185 s, so a run of 300 s
    // reaches the cap once.
    const auto run = test::simulateDrift(mixer, drifting("far beyond the limit", 15000, 300));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "MacCompanionApp: microphone drift correction reached its limit of 10000 ppm; measured microphone "
                  "drift +14891 ppm",
                  "MacCompanionApp: pending microphone audio reached 1001ms; dropped the oldest 925ms to realign with "
                  "system audio"}));
    // The 1001 ms in the log is counted before the drop; what stays pending keeps within one
    // second, 32000 bytes.
    EXPECT_LE(run.maxPendingBytes, 32000u);
    // The correction stays at the limit even though the measured drift is higher.
    EXPECT_EQ(mixer.microphoneCorrectionPpm(), 10000);
    EXPECT_EQ(run.gaps, 0u) << "the dropped audio is the microphone's, not silence";
}

TEST(CaptureMixerTest, AJumpPastTheCapDropsTheOldestAudioDownToTheTarget) {
    CapturedLog log;
    CaptureMixer mixer(true);
    mixer.mixSystemAudio(constant(0, 320), ms(0));
    mixer.addMicrophone(constant(100, 640), ms(5), false);
    // Takes 320 of the 640 samples and leaves 320, or 20 ms, pending.
    ASSERT_TRUE(mixer.mixSystemAudio(constant(0, 320), ms(20)));
    // A stalled stream hands over 1.25 s at once.
    mixer.addMicrophone(constant(200, 20000), ms(30), false);
    // The 20 ms left and 20000 / 16 = 1250 ms make 1270 ms. The target is 640 + 480 = 1120 samples
    // or 70 ms, so 1200 ms have to go.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"MacCompanionApp: pending microphone audio reached 1270ms; "
                                                    "dropped the oldest 1200ms to realign with system audio"});
    // What remains is the newest audio, as long as the target: the usual
    // chunk and the 30 ms margin.
    EXPECT_EQ(mixer.pendingBytes(), 2u * (640 + 480));
    const auto next = mixer.mixSystemAudio(constant(0, 320), ms(40));
    ASSERT_TRUE(next);
    // The older samples of value 100 were first in the queue, so none of them may be left.
    EXPECT_EQ(next->chunk, constant(200, 320));
    EXPECT_EQ(mixer.pendingCapacityBytes(), 32000u);
}

TEST(CaptureMixerTest, AfterRunningDryTheMicrophoneResumesAtTheTargetDelayInWholeTakes) {
    CaptureMixer mixer(true);
    // The system audio is silent throughout, so each output below equals the microphone's part of
    // the mix.
    mixer.mixSystemAudio(constant(0, 320), ms(0));
    mixer.addMicrophone(constant(100, 320), ms(5), false);
    // Takes the whole chunk, which leaves the queue empty for the next take.
    ASSERT_EQ(mixer.mixSystemAudio(constant(0, 320), ms(20))->chunk, constant(100, 320));
    // The microphone is late: silence, then its next chunk waits behind as
    // many takes of silence as bring it to the target.
    ASSERT_EQ(mixer.mixSystemAudio(constant(0, 320), ms(40))->chunk, constant(0, 320));
    mixer.addMicrophone(constant(100, 320), ms(45), false);
    // The target (the usual chunk, 320 samples, and 480), 5 ms (80 samples)
    // after the last take, less the chunk itself: 560 samples, 1.75 takes,
    // so 2 takes of silence.
    EXPECT_EQ(mixer.pendingBytes(), 2u * (640 + 320));
    // Because the silence is a whole number of takes, the late chunk comes out in one piece at
    // ms(100) and is not split over two outputs.
    EXPECT_EQ(mixer.mixSystemAudio(constant(0, 320), ms(60))->chunk, constant(0, 320));
    EXPECT_EQ(mixer.mixSystemAudio(constant(0, 320), ms(80))->chunk, constant(0, 320));
    EXPECT_EQ(mixer.mixSystemAudio(constant(0, 320), ms(100))->chunk, constant(100, 320));
}

}  // namespace
