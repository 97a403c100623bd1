/*
 * Runs the system audio capture pipeline against a fake audio platform and a virtual clock, so
 * that retries and waits lasting seconds take no real time. A test sets up the platform's answers,
 * calls start(), and then judges the result by the log lines, the virtual time elapsed and the
 * streams created or still alive. One test also feeds audio blocks through to the sample callback.
 */
#include "capture/SystemAudioCapturePipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture/tests/FakeAudioPlatform.h"
#include "core/Log.h"
#include "core/VirtualScheduler.h"

namespace kestova {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioPlatform;

// One test expects this line exactly once and another expects it not to appear. Sharing the text
// keeps the second from passing merely because of a misspelling.
constexpr const char* kSystemAudioFailedAfterRetries = "MacCompanionApp: system audio capture start failed after retries";

// Members are built in the order declared and destroyed in reverse. The log therefore exists
// before anything else here runs, and the scheduler and platform are there before the pipeline
// that is made from them.
class SystemAudioCapturePipelineTest : public ::testing::Test {
protected:
    std::int64_t elapsedMs() const { return scheduler.nowNs() / 1'000'000; }

    CapturedLog log;
    VirtualScheduler scheduler;
    std::shared_ptr<FakeAudioPlatform> platform = std::make_shared<FakeAudioPlatform>();
    std::shared_ptr<SystemAudioCapturePipeline> pipeline = SystemAudioCapturePipeline::make(scheduler, platform);
    std::vector<PcmChunk> chunks;
};

TEST_F(SystemAudioCapturePipelineTest, StartsAtOnceAndLogsTheFormats) {
    EXPECT_TRUE(pipeline->start());

    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MacCompanionApp: tap format - sampleRate: 48000.0, channels: 2, formatFlags: 5",
                               "MacCompanionApp: aggregate nominal rate - sampleRate: 48000.0, tapSampleRate: 48000.0",
                               "MacCompanionApp: system audio tap started",
                           }));
    // No virtual time may pass when the first attempt succeeds.
    EXPECT_EQ(elapsedMs(), 0);
    ASSERT_EQ(platform->createdStreams().size(), 1u);
    EXPECT_EQ(platform->createdStreams()[0].sourceName, "speaker.monitor");
    EXPECT_EQ(platform->createdStreams()[0].format, (AudioFormat{48000, 2}));
    pipeline->stop();
    EXPECT_EQ(platform->liveStreams(), 0);
}

TEST_F(SystemAudioCapturePipelineTest, TransientTapRateIsRejectedAndRetried) {
    platform->sinkMonitor = [this]() -> Expected<AudioDeviceInfo, AudioPlatformError> {
        // The rate depends on virtual time: the attempt at 0 ms sees 0 and is rejected, and the
        // next, at 900 ms, sees 44100. The log calls that second attempt retry 2, so one rejection
        // and one wait are expected.
        return FakeAudioPlatform::device("speaker.monitor", elapsedMs() < 500 ? 0 : 44100, 2);
    };

    EXPECT_TRUE(pipeline->start());

    EXPECT_TRUE(log.contains("MacCompanionApp: tap format - sampleRate: 0.0, channels: 2, formatFlags: 5"));
    EXPECT_EQ(log.count("MacCompanionApp: rejecting transient system audio tap format with invalid sample rate: 0.0"), 1u);
    EXPECT_TRUE(log.contains("MacCompanionApp: system audio capture start recovered on retry 2"));
    EXPECT_EQ(elapsedMs(), 900);
    pipeline->stop();
}

// The monitor reports 48000 while the connected stream runs at 44100; the nominal rate logged must
// be the stream's, with the monitor's beside it.
TEST_F(SystemAudioCapturePipelineTest, ConnectedRateWinsOverTheTapRate) {
    platform->connectedRate = 44100;
    EXPECT_TRUE(pipeline->start());
    EXPECT_TRUE(log.contains("MacCompanionApp: aggregate nominal rate - sampleRate: 44100.0, tapSampleRate: 48000.0"));
    pipeline->stop();
}

TEST_F(SystemAudioCapturePipelineTest, ServerErrorsFailEachAttemptWithTheirStatus) {
    platform->sinkMonitor = [] { return Expected<AudioDeviceInfo, AudioPlatformError>(FakeAudioPlatform::error(6)); };

    EXPECT_FALSE(pipeline->start());

    EXPECT_EQ(log.count("MacCompanionApp: failed to create process tap: 6"), 7u);
    EXPECT_EQ(log.count(kSystemAudioFailedAfterRetries), 1u);
    // Seven attempts have six gaps of 900 ms between them, 5400 ms in all; nothing is waited for
    // after the last.
    EXPECT_EQ(elapsedMs(), 6 * 900);
}

TEST_F(SystemAudioCapturePipelineTest, StopWhileTheStreamConnectsEndsTheStartQuietly) {
    platform->whileConnecting = [this] { scheduler.clock().sleepFor(100ms); };
    // The stop has to be queued before start(), which keeps this thread busy while connecting. The
    // connection takes 100 ms of virtual time, so the stop at 50 ms falls in the middle of it.
    scheduler.globalQueue(Scheduler::QualityOfService::utility).asyncAfter(50ms, [this] { pipeline->stop(); });

    EXPECT_FALSE(pipeline->start());

    EXPECT_FALSE(log.contains(kSystemAudioFailedAfterRetries));
    EXPECT_FALSE(log.contains("MacCompanionApp: system audio tap started"));
    // An end within 100 ms, with a single stream created, shows that the stop was not taken for a
    // failure and retried after 900 ms.
    EXPECT_LE(elapsedMs(), 100);
    EXPECT_EQ(platform->createdStreams().size(), 1u);
    EXPECT_EQ(platform->liveStreams(), 0);
}

TEST_F(SystemAudioCapturePipelineTest, FoldsConvertsAndDeliversWhileRunning) {
    pipeline->onSamples = [this](const PcmChunk& chunk) { chunks.push_back(chunk); };
    pipeline->configure(32768, 1.0f, 0.5f);
    ASSERT_TRUE(pipeline->start());

    // Left and right cancel out except for a constant offset in the left
    // channel; folded and halved it is a quarter of full scale.
    const AudioFormat format{48000, 2};
    std::vector<float> cycle(512 * 2);
    for (std::size_t frame = 0; frame < 512; ++frame) {
        float tone = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * frame / 48000.0));
        // The left channel peaks near 1.3, above full scale. Only folding before any clamping
        // cancels the tone: (tone + 1 - tone) / 2 = 0.5, halved by the gain to 0.25, and 0.25 *
        // 32768 = 8192.
        cycle[2 * frame] = tone + 1.0f;
        cycle[2 * frame + 1] = -tone;
    }
    for (int index = 0; index < 60; ++index) platform->deliver(cycle, format);
    // An empty block must not disturb the delivery.
    platform->deliver({}, format);
    scheduler.runUntilIdle();

    ASSERT_FALSE(chunks.empty());
    const PcmChunk& last = chunks.back();
    ASSERT_GE(last.size(), 2u);
    auto sample = static_cast<std::int16_t>(last[0] | (last[1] << 8));
    EXPECT_NEAR(sample, 8192, 40);

    const auto delivered = chunks.size();
    // Fetched before stop() so that the block can be delivered after it, as a platform thread
    // running late might do. No further chunk may reach the callback, even once all queued work
    // has run.
    auto lateHandler = platform->lastBlockHandler();
    pipeline->stop();
    lateHandler(cycle.data(), 512, format);
    scheduler.runUntilIdle();
    EXPECT_EQ(chunks.size(), delivered);
}

TEST_F(SystemAudioCapturePipelineTest, StopWithoutStartDoesNothing) {
    pipeline->stop();
    pipeline->stop();
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestova
