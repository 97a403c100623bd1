// The microphone's echo canceller in the mixed pipeline, over a private
// PulseAudio server with an acoustic path: a loopback from the speaker's
// monitor into the microphone's device, 60 ms late, so the microphone hears
// whatever the speaker plays. Tone bursts on the speaker (the far end) and
// straight into the microphone's device (the near end).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/AudioCapturePipeline.h"
#include "capture/DefaultAudioDeviceMonitor.h"
#include "capture/MixedAudioCapturePipeline.h"
#include "capture/SystemAudioCapturePipeline.h"
#include "core/Log.h"
#include "platform/audio/PulseAudioPlatform.h"
#include "testsupport/PulseAudioDaemon.h"
#include "testsupport/TonePlayer.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::AudioServerKind;
using kestova::testing::PulseAudioDaemon;
using kestova::testing::TonePlayer;

namespace {

constexpr double kFarHz = 1000;
constexpr double kNearHz = 1700;
constexpr std::size_t kFrame = 160;  // 10 ms
constexpr std::size_t kBurstFrames = 4;

// Goertzel power of one frequency over samples [from, from + count).
double powerAt(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count, double hz) {
    const double coefficient = 2 * std::cos(2 * M_PI * hz / 16000.0);
    double previous = 0, beforePrevious = 0;
    for (std::size_t index = from; index < from + count && index < samples.size(); ++index) {
        const double current = samples[index] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious + 1;
}

double db(double ratio) { return 10 * std::log10(ratio); }

// For each far-end burst in the stream (80 ms of the tone after 300 ms
// without it, that is without a frame within 20 dB of the loudest): its delayed copy's loudest 40 ms from 90 to 450 ms after its
// onset, against the direct copy's first 40 ms, in dB.
std::vector<double> delayedAgainstDirect(const std::vector<std::int16_t>& samples, std::size_t fromSample) {
    std::vector<double> frames;
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
        frames.push_back(powerAt(samples, at, kFrame, kFarHz));
    }
    const double loudest = *std::max_element(frames.begin(), frames.end());
    auto window = [&](std::size_t frame) {
        double sum = 0;
        for (std::size_t next = frame; next < frame + kBurstFrames && next < frames.size(); ++next) sum += frames[next];
        return sum;
    };
    std::vector<double> ratios;
    std::size_t quiet = 0;
    for (std::size_t frame = fromSample / kFrame; frame + 45 < frames.size(); ++frame) {
        const bool loud = frames[frame] > loudest / 100;
        if (loud && quiet >= 30) {
            double delayed = 0;
            for (std::size_t later = frame + 9; later < frame + 45; ++later) delayed = std::max(delayed, window(later));
            ratios.push_back(db(delayed / window(frame)));
        }
        quiet = loud ? 0 : quiet + 1;
    }
    return ratios;
}

class EchoCancellationRealAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer the data path falls behind real time, and the
        // canceller then meets an echo path that wanders: a real-time measure.
        GTEST_SKIP() << "a real-time measure; ThreadSanitizer runs the data path below real time";
#endif
        // The room: what the speaker plays reaches the microphone 60 ms later.
        ASSERT_TRUE(daemon.pactl({"load-module", "module-loopback",
                                  std::string("source=") + PulseAudioDaemon::kSpeakerSink + ".monitor",
                                  std::string("sink=") + PulseAudioDaemon::kMicrophoneSink, "latency_msec=60",
                                  "source_dont_move=true", "sink_dont_move=true"}));
    }

    // One session of `length` with the canceller on or off; the stream it
    // produced. `midway`, if set, runs once the stream holds `midwayAt`.
    std::vector<std::int16_t> record(bool cancel, std::chrono::seconds length, const std::function<void()>& midway = {},
                                     std::chrono::seconds midwayAt = 0s) {
        auto pipeline = MixedAudioCapturePipeline::make(
            scheduler, AudioCapturePipeline::make(scheduler, platform),
            [this] { return AudioCapturePipeline::make(scheduler, platform); },
            SystemAudioCapturePipeline::make(scheduler, platform), DefaultAudioDeviceMonitor::make(scheduler, platform));
        std::mutex lock;
        std::vector<std::int16_t> samples;
        pipeline->onSamples = [&](const PcmChunk& chunk) {
            std::lock_guard guard(lock);
            for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
                samples.push_back(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8)));
            }
        };
        pipeline->setEchoCancellation(cancel);
        EXPECT_TRUE(pipeline->start());
        const auto until = std::chrono::steady_clock::now() + 40s;
        bool midwayDone = !midway;
        while (std::chrono::steady_clock::now() < until) {
            std::size_t produced = 0;
            {
                std::lock_guard guard(lock);
                produced = samples.size();
            }
            if (produced >= static_cast<std::size_t>(length.count()) * 16000) break;
            if (!midwayDone && produced >= static_cast<std::size_t>(midwayAt.count()) * 16000) {
                midway();
                midwayDone = true;
            }
            std::this_thread::sleep_for(50ms);
        }
        pipeline->stop();
        std::lock_guard guard(lock);
        EXPECT_GE(samples.size(), static_cast<std::size_t>(length.count()) * 16000);
        return samples;
    }

    PulseAudioDaemon daemon{PulseAudioDaemon::Tones{0, 0}, AudioServerKind::pulseAudio};
    std::shared_ptr<PulseAudioPlatform> platform = std::make_shared<PulseAudioPlatform>();
    Scheduler& scheduler = SystemScheduler::shared();
    CapturedLog log;
};

}  // namespace

TEST_F(EchoCancellationRealAudioTest, TheFarEndsDelayedCopyLeavesTheStreamWithTheCancellerOn) {
    TonePlayer farEnd(daemon.serverAddress(), PulseAudioDaemon::kSpeakerSink, kFarHz, TonePlayer::Bursts{80ms, 700ms});

    const auto off = record(false, 8s);
    const auto offRatios = delayedAgainstDirect(off, 2 * 16000);
    ASSERT_GE(offRatios.size(), 5u);
    for (double ratio : offRatios) EXPECT_GT(ratio, -6) << "without the canceller the echo is in the stream";
    EXPECT_EQ(log.linesContaining("echo cancellation"), std::vector<std::string>{"MacCompanionApp: echo cancellation off"});

    log.clear();
    const auto on = record(true, 18s);
    // After the first 8 s: finding the delay and adapting.
    const auto onRatios = delayedAgainstDirect(on, 8 * 16000);
    ASSERT_GE(onRatios.size(), 8u);
    std::string all;
    for (double ratio : onRatios) all += std::to_string(static_cast<int>(std::lround(ratio))) + " ";
    for (double ratio : onRatios) EXPECT_LE(ratio, -15) << "each burst's echo is at least 15 dB below it: " << all;

    const auto lines = log.linesContaining("echo cancellation");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "MacCompanionApp: echo cancellation on");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("MacCompanionApp: echo cancellation figures - ERL: -?[0-9]+ dB, "
                                                      "ERLE: -?[0-9]+ dB, estimated delay: [0-9]+ ms")))
        << lines[1];
}

TEST_F(EchoCancellationRealAudioTest, ANearEndBurstPassesAtItsLevel) {
    // The far end plays for the first 6 s, so the canceller hears it come
    // back and engages; then it falls silent and the near end's bursts go
    // straight into the microphone's device: the near end talking alone.
    std::optional<TonePlayer> farEnd;
    std::optional<TonePlayer> nearEnd;
    auto farEndStarts = [&] {
        nearEnd.reset();
        farEnd.emplace(daemon.serverAddress(), PulseAudioDaemon::kSpeakerSink, kFarHz, TonePlayer::Bursts{150ms, 500ms});
    };
    auto nearEndStarts = [&] {
        farEnd.reset();
        nearEnd.emplace(daemon.serverAddress(), PulseAudioDaemon::kMicrophoneSink, kNearHz,
                        TonePlayer::Bursts{200ms, 1100ms, 0.25});
    };
    // The median energy of the near end's bursts from 8 s on, each summed
    // over its 10 ms frames.
    auto nearBurstLevel = [](const std::vector<std::int16_t>& samples) {
        std::vector<double> frames;
        for (std::size_t at = 8 * 16000; at + kFrame <= samples.size(); at += kFrame) {
            frames.push_back(powerAt(samples, at, kFrame, kNearHz));
        }
        const double loudest = *std::max_element(frames.begin(), frames.end());
        std::vector<double> bursts;
        double energy = 0;
        for (double frame : frames) {
            if (frame > loudest / 1000) {
                energy += frame;
            } else if (energy > 0) {
                bursts.push_back(energy);
                energy = 0;
            }
        }
        EXPECT_GE(bursts.size(), 6u);
        std::sort(bursts.begin(), bursts.end());
        return db(bursts.empty() ? 1 : bursts[bursts.size() / 2]);
    };
    farEndStarts();
    const double off = nearBurstLevel(record(false, 17s, nearEndStarts, 6s));
    log.clear();
    farEndStarts();
    const double on = nearBurstLevel(record(true, 17s, nearEndStarts, 6s));
    EXPECT_NEAR(on, off, 1.0);
    // The canceller ran on the microphone's audio meanwhile.
    EXPECT_EQ(log.linesContaining("echo cancellation figures").size(), 1u) << "the canceller engaged";
}
