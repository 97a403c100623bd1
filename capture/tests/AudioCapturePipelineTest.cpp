/*
 * Drives the microphone pipeline with a fake audio platform and a virtual clock, so retries and
 * waits can be checked to the millisecond without sleeping. A test scripts what the platform
 * answers when asked for its source, calls start(), and then reads the outcome from the captured
 * log, the clock and the streams created. Tests of delivery push blocks in through the platform
 * and must run the scheduler until idle before they look at the chunks, because processing is
 * queued.
 */
#include "capture/AudioCapturePipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture/tests/FakeAudioPlatform.h"
#include "core/Log.h"
#include "core/VirtualScheduler.h"

namespace kestova {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioPlatform;

// Whole periods in every 2048-frame block, so blocks join without a step.
constexpr double kContinuousTone = 20 * 48000.0 / 2048;
constexpr const char* kMicrophoneFailedAfterRetries = "MacCompanionApp: microphone capture start failed after retries";

std::vector<float> stereoSine(std::size_t frames, double hz, double rate) {
    std::vector<float> samples(frames * 2);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Both channels carry the same value with a peak of 0.5, so averaging them to mono leaves
        // the level unchanged.
        float value = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(frame) / rate));
        samples[2 * frame] = value;
        samples[2 * frame + 1] = value;
    }
    return samples;
}

class AudioCapturePipelineTest : public ::testing::Test {
protected:
    std::int64_t elapsedMs() const { return scheduler.nowNs() / 1'000'000; }

    // The source's answer as a function of virtual time.
    void sourceOverTime(std::function<AudioDeviceInfo(std::int64_t ms)> answer) {
        // The answer is worked out anew at each query, so it can change while start() is still
        // waiting or retrying.
        platform->source = [this, answer] {
            return Expected<AudioDeviceInfo, AudioPlatformError>(answer(elapsedMs()));
        };
    }

    void stopAfter(std::chrono::milliseconds delay) {
        // start() blocks its caller, so the stop has to be queued before it and comes due as
        // virtual time passes inside it. The task reads the pipeline member when it runs, so it
        // stops whichever pipeline the fixture holds by then.
        scheduler.globalQueue(Scheduler::QualityOfService::utility).asyncAfter(delay, [this] { pipeline->stop(); });
    }

    CapturedLog log;
    VirtualScheduler scheduler;
    std::shared_ptr<FakeAudioPlatform> platform = std::make_shared<FakeAudioPlatform>();
    // Declared after the scheduler and the platform because its initialiser uses both; it is also
    // destroyed before them.
    std::shared_ptr<AudioCapturePipeline> pipeline = AudioCapturePipeline::make(scheduler, platform);
    std::vector<PcmChunk> chunks;
};

TEST_F(AudioCapturePipelineTest, TransientZeroRateIsRejectedOnceAndRecoveredOnRetryTwo) {
    // The first attempt, at 0 ms, sees a rate of 0; the second, 900 ms later, is past the 500 ms
    // mark and sees 48000.
    sourceOverTime([](std::int64_t ms) { return FakeAudioPlatform::device("mic", ms < 500 ? 0 : 48000, 2); });

    EXPECT_TRUE(pipeline->start());

    EXPECT_EQ(log.count("MacCompanionApp: rejecting transient microphone input format - sampleRate: 0.0, channels: 2"), 1u);
    EXPECT_TRUE(log.contains("MacCompanionApp: input format - sampleRate: 48000.0, channels: 2"));
    EXPECT_TRUE(log.contains("MacCompanionApp: audio engine started (microphone input)"));
    EXPECT_TRUE(log.contains("MacCompanionApp: microphone capture start recovered on retry 2"));
    EXPECT_EQ(elapsedMs(), 900);
    // A rejected format must not reach stream creation, so only the second attempt leaves a stream
    // behind.
    ASSERT_EQ(platform->createdStreams().size(), 1u);
    EXPECT_EQ(platform->createdStreams()[0].format, (AudioFormat{48000, 2}));
    pipeline->stop();
    EXPECT_EQ(platform->liveStreams(), 0);
}

TEST_F(AudioCapturePipelineTest, BluetoothInputWaitsForHandsFreeRate) {
    // The last argument marks the device as Bluetooth. Its rate drops to 16000 at 300 ms, and the
    // wait is expected to end at that moment rather than run to its limit.
    sourceOverTime([](std::int64_t ms) { return FakeAudioPlatform::device("bt", ms < 300 ? 48000 : 16000, 1, true); });

    EXPECT_TRUE(pipeline->start());

    EXPECT_EQ(log.count("MacCompanionApp: waiting for bluetooth microphone HFP settle - sampleRate: 48000.0, channels: 1"), 1u);
    EXPECT_TRUE(log.contains("MacCompanionApp: bluetooth microphone settled - sampleRate: 16000.0, channels: 1"));
    EXPECT_EQ(elapsedMs(), 300);
    ASSERT_EQ(platform->createdStreams().size(), 1u);
    EXPECT_EQ(platform->createdStreams()[0].format.sampleRate, 16000);
    // The wait belongs to the first attempt, so settling does not count as a retry.
    EXPECT_FALSE(log.contains("MacCompanionApp: microphone capture start recovered on retry 2"));
    pipeline->stop();
}

TEST_F(AudioCapturePipelineTest, BluetoothInputThatNeverSettlesTimesOutAndGoesOn) {
    sourceOverTime([](std::int64_t) { return FakeAudioPlatform::device("bt", 48000, 1, true); });

    EXPECT_TRUE(pipeline->start());

    EXPECT_EQ(log.count("MacCompanionApp: waiting for bluetooth microphone HFP settle - sampleRate: 48000.0, channels: 1"), 1u);
    EXPECT_TRUE(log.contains(
        "MacCompanionApp: bluetooth microphone HFP settle timed out after 2000ms - sampleRate: 48000.0, channels: 1"));
    // The wait is bounded: after 2000 ms the start goes ahead at the rate the device still
    // reports, and succeeds.
    EXPECT_EQ(elapsedMs(), 2000);
    ASSERT_EQ(platform->createdStreams().size(), 1u);
    EXPECT_EQ(platform->createdStreams()[0].format.sampleRate, 48000);
    pipeline->stop();
}

TEST_F(AudioCapturePipelineTest, StopEndsStartDuringThePauseOrTheBluetoothWait) {
    struct Case {
        const char* name;
        AudioDeviceInfo source;
    };
    for (const auto& testCase : {Case{"pause between attempts", FakeAudioPlatform::device("mic", 0, 0)},
                                 Case{"bluetooth wait", FakeAudioPlatform::device("bt", 48000, 1, true)}}) {
        SCOPED_TRACE(testCase.name);
        auto casePlatform = std::make_shared<FakeAudioPlatform>();
        casePlatform->source = [source = testCase.source] { return Expected<AudioDeviceInfo, AudioPlatformError>(source); };
        pipeline = AudioCapturePipeline::make(scheduler, casePlatform);
        log.clear();
        // The cases share one scheduler whose clock runs on, so elapsed time is measured from here
        // and not from zero.
        const auto startedAt = scheduler.nowNs();
        // 450 ms falls inside both the 900 ms pause between attempts and the 2000 ms Bluetooth
        // wait.
        stopAfter(450ms);

        EXPECT_FALSE(pipeline->start());

        EXPECT_FALSE(log.contains(kMicrophoneFailedAfterRetries));
        // The stop comes at 450 ms, which leaves start() 100 ms to notice it and return.
        EXPECT_LE(scheduler.nowNs() - startedAt, 550'000'000);
        EXPECT_TRUE(casePlatform->createdStreams().empty());
        EXPECT_EQ(casePlatform->liveStreams(), 0);
    }
}

TEST_F(AudioCapturePipelineTest, SevenFailedAttemptsFailTheStart) {
    // A valid rate with no channels is rejected just as a zero rate is.
    platform->source = [] { return Expected<AudioDeviceInfo, AudioPlatformError>(FakeAudioPlatform::device("mic", 48000, 0)); };

    EXPECT_FALSE(pipeline->start());

    EXPECT_EQ(log.count("MacCompanionApp: rejecting transient microphone input format - sampleRate: 48000.0, channels: 0"), 7u);
    EXPECT_EQ(log.count(kMicrophoneFailedAfterRetries), 1u);
    // Seven attempts have six pauses between them, 5400 ms in all; there is no pause after the
    // last failure.
    EXPECT_EQ(elapsedMs(), 6 * 900);
    // Idle again: a later start makes new attempts.
    platform->source = [] { return Expected<AudioDeviceInfo, AudioPlatformError>(FakeAudioPlatform::device("mic", 48000, 1)); };
    EXPECT_TRUE(pipeline->start());
    pipeline->stop();
}

TEST_F(AudioCapturePipelineTest, ServerErrorsAreRetriedLikeAnEngineThatFailsToStart) {
    int calls = 0;
    platform->source = [&calls]() -> Expected<AudioDeviceInfo, AudioPlatformError> {
        // Two failed queries still lead to recovery on retry 2, so queries and attempts do not
        // match one to one; count log lines, not calls, when changing this number.
        if (++calls <= 2) return FakeAudioPlatform::error(6, "Connection refused");
        return FakeAudioPlatform::device("mic", 44100, 1);
    };

    EXPECT_TRUE(pipeline->start());

    EXPECT_TRUE(log.contains("MacCompanionApp: failed to start audio engine: Connection refused"));
    EXPECT_TRUE(log.contains("MacCompanionApp: microphone capture start recovered on retry 2"));
    pipeline->stop();
}

TEST_F(AudioCapturePipelineTest, DeliversSixteenKilohertzChunksOnlyWhileRunning) {
    pipeline->onSamples = [this](const PcmChunk& chunk) { chunks.push_back(chunk); };
    pipeline->configure(4096, 1.0f, 3.0f);
    ASSERT_TRUE(pipeline->start());
    // A second start() reports success without creating another stream.
    EXPECT_EQ(pipeline->start(), true);  // already running: nothing changes
    EXPECT_EQ(platform->createdStreams().size(), 1u);

    const AudioFormat format{48000, 2};
    std::size_t blocks = 0;
    for (; blocks < 24; ++blocks) platform->deliver(stereoSine(2048, kContinuousTone, 48000), format);
    platform->deliver({}, format);  // zero frames: nothing
    scheduler.runUntilIdle();

    ASSERT_FALSE(chunks.empty());
    std::size_t samples = 0;
    for (const auto& chunk : chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_EQ(chunk.size() % 2, 0u);
        samples += chunk.size() / 2;
    }
    // 2048 frames at 48 kHz make 682.67 samples at 16 kHz; the very-high
    // quality filter holds about 70 ms back.
    const double expected = blocks * 2048.0 / 3.0;
    // 24 blocks of 2048 frames make 16384 samples at a third of the rate. One extra is allowed for
    // rounding, and 1200 fewer, which is 75 ms at 16 kHz, for what the filter still holds.
    EXPECT_LE(samples, expected + 1);
    EXPECT_GE(samples, expected - 1200);

    // A block captured before the stop but processed after it, and a late
    // audio-thread callback after it, are both dropped.
    platform->deliver(stereoSine(2048, kContinuousTone, 48000), format);
    // The handler is fetched while the stream is alive, so that it can be called after the stop
    // like a callback already under way. The block delivered just above is still queued, since the
    // scheduler has not run since.
    auto lateHandler = platform->lastBlockHandler();
    const auto delivered = chunks.size();
    pipeline->stop();
    auto block = stereoSine(2048, kContinuousTone, 48000);
    lateHandler(block.data(), 2048, format);
    scheduler.runUntilIdle();
    EXPECT_EQ(chunks.size(), delivered);
    EXPECT_EQ(platform->liveStreams(), 0);
}

TEST_F(AudioCapturePipelineTest, GainAppliesFromTheNextBlock) {
    std::vector<std::int16_t> peaks;
    pipeline->onSamples = [&peaks](const PcmChunk& chunk) {
        std::int16_t peak = 0;
        for (std::size_t index = 0; index + 1 < chunk.size(); index += 2) {
            auto sample = static_cast<std::int16_t>(chunk[index] | (chunk[index + 1] << 8));
            peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(sample)));
        }
        peaks.push_back(peak);
    };
    ASSERT_TRUE(pipeline->start());
    const AudioFormat format{48000, 2};
    for (int block = 0; block < 8; ++block) platform->deliver(stereoSine(2048, kContinuousTone, 48000), format);
    scheduler.runUntilIdle();
    pipeline->configure(32768, 0.25f, 1.0f);
    // The scheduler is idle here, so the peaks so far all come from blocks at the old gain, and
    // this count separates them from the later ones.
    const auto before = peaks.size();
    for (int block = 0; block < 4; ++block) platform->deliver(stereoSine(2048, kContinuousTone, 48000), format);
    scheduler.runUntilIdle();
    // Also guards the index before - 1 below, which would wrap around if nothing had been
    // delivered.
    ASSERT_GT(before, 2u);
    ASSERT_GT(peaks.size(), before);
    // A peak of 0.5 is about 16383 in 16-bit samples, and a gain of 0.25 brings it to about 4096.
    // The last chunk is the one compared, because the first after the change can still carry older
    // samples out of the filter.
    EXPECT_NEAR(peaks[before - 1], 16383, 400);
    EXPECT_NEAR(peaks.back(), 4096, 150);
    pipeline->stop();
}

TEST_F(AudioCapturePipelineTest, StopTwiceOrWithoutStartDoesNothing) {
    pipeline->stop();
    pipeline->stop();
    // A stop with nothing running must be silent as well as harmless, so even a log line fails the
    // test.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestova
