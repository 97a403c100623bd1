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
        // The room: what the speaker plays reaches the microphone 60 ms later.
        ASSERT_TRUE(daemon.pactl({"load-module", "module-loopback",
                                  std::string("source=") + PulseAudioDaemon::kSpeakerSink + ".monitor",
                                  std::string("sink=") + PulseAudioDaemon::kMicrophoneSink, "latency_msec=60",
                                  "source_dont_move=true", "sink_dont_move=true"}));
    }

    // One session of `length` with the canceller on or off; the stream it produced.
    std::vector<std::int16_t> record(bool cancel, std::chrono::seconds length) {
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
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard guard(lock);
                if (samples.size() >= static_cast<std::size_t>(length.count()) * 16000) break;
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
    // The far end plays all along, so the canceller runs; the near end's
    // bursts go straight into the microphone's device.
    TonePlayer farEnd(daemon.serverAddress(), PulseAudioDaemon::kSpeakerSink, kFarHz, TonePlayer::Bursts{80ms, 700ms});
    TonePlayer nearEnd(daemon.serverAddress(), PulseAudioDaemon::kMicrophoneSink, kNearHz,
                       TonePlayer::Bursts{200ms, 1100ms, 0.25});
    // The near end's energy over eight of its periods from 6 s on, 10 ms at a time.
    auto nearLevel = [](const std::vector<std::int16_t>& samples) {
        double energy = 0;
        for (std::size_t at = 6 * 16000; at < 6 * 16000 + 8 * 1100 * 16; at += kFrame) {
            energy += powerAt(samples, at, kFrame, kNearHz);
        }
        return db(energy);
    };
    const double off = nearLevel(record(false, 15s));
    const double on = nearLevel(record(true, 15s));
    EXPECT_NEAR(on, off, 1.0);
}
