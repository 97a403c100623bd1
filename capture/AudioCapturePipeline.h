#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/AudioResampler.h"
#include "capture/CaptureLifecycle.h"
#include "capture/AudioSampleSource.h"
#include "core/Scheduler.h"
#include "platform/audio/AudioPlatform.h"

namespace kestova {

// Captures the default input device (microphone) and delivers 16 kHz mono
// 16-bit chunks with the microphone gain applied. start() blocks through up
// to seven attempts; a transient input format is rejected and retried, and a
// Bluetooth input is first given time to settle in its hands-free format.
// The audio thread only copies blocks; conversion and delivery run on the
// processing queue, an audio strand on that same thread. Every start and
// stop advances a generation, and only blocks of the current one are
// delivered.
//
// Attempts run on the lifecycle queue. stop() never waits for that queue
// (an attempt there may be waiting for the audio thread, where the owner may
// call stop()): it ends the generation and takes the stream, which is never
// held in the pipeline while a blocking call on it runs.
class AudioCapturePipeline final : public AudioSampleSource,
                                   public std::enable_shared_from_this<AudioCapturePipeline> {
public:
    static constexpr std::size_t kTapBlockFrames = 2048;

    static std::shared_ptr<AudioCapturePipeline> make(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);
    ~AudioCapturePipeline() override;

    void configure(int bufferSize, float micGain, float systemAudioGain) override;
    bool start() override;
    void stop() override;
    std::shared_ptr<TaskQueue> startQueue() const override { return lifecycleQueue_; }

    bool isMutedAtSource() const override { return sourceMuted_.load(); }
    bool isMonitorOfOutput() const override { return sourceIsMonitor_.load(); }

    int bufferSize() const { return bufferSize_.load(); }
    float micGain() const { return micGain_.load(); }

private:
    using AttemptOutcome = CaptureLifecycle::AttemptOutcome;
    struct CapturedBlock {
        AudioFormat format;
        std::size_t frames = 0;
        std::vector<float> samples;
    };
    AudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);

    bool startOnLifecycleQueue();
    AttemptOutcome attempt(std::uint64_t generation);
    void waitForBluetoothSettle(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation) const { return lifecycle_.isCurrent(generation); }
    // Any thread: the stream goes, and the converter with it.
    void tearDown();
    // Lifecycle queue: asks the server whether the source is muted.
    void refreshSourceMute();
    void resetConverter();
    void process(const CapturedBlock& block, std::uint64_t generation);
    void noteSourceMute(const CapturedBlock& block);
    AudioBlockHandler makeTapBlock(std::uint64_t generation);

    Scheduler& scheduler_;
    std::shared_ptr<AudioPlatform> platform_;
    std::atomic<int> bufferSize_{kDefaultBufferSize};
    const int sampleRate_ = kOutputSampleRate;
    const int channels_ = kOutputChannels;
    std::atomic<float> micGain_{1.0f};
    std::atomic<bool> sourceMuted_{false};
    std::atomic<bool> sourceIsMonitor_{false};
    std::shared_ptr<TaskQueue> lifecycleQueue_;
    std::shared_ptr<TaskQueue> processingQueue_;

    CaptureLifecycle lifecycle_{"microphone"};

    // Held only to take or install the stream, never across a call on it.
    std::mutex streamLock_;
    std::unique_ptr<AudioRecordStream> stream_;

    // Processing queue only.
    std::optional<std::int64_t> lastMuteCheckNs_;
    std::unique_ptr<AudioResampler> converter_;
    std::optional<AudioFormat> converterInputFormat_;
};

}  // namespace kestova
