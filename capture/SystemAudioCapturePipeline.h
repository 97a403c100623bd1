#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/AudioResampler.h"
#include "capture/CaptureLifecycle.h"
#include "capture/AudioSampleSource.h"
#include "core/Scheduler.h"
#include "platform/audio/AudioPlatform.h"

namespace kestova {

// Captures what the computer plays (the default sink's monitor), folds each
// cycle to one channel with the system-audio gain on the audio thread, and
// converts and delivers 16 kHz mono 16-bit chunks on its processing queue.
// start() runs on the caller's thread and blocks through up to seven
// attempts; stop() may come from another thread meanwhile.
class SystemAudioCapturePipeline final : public AudioSampleSource,
                                         public std::enable_shared_from_this<SystemAudioCapturePipeline> {
public:
    // Frames per fragment asked of the audio server: about 21 ms at 48 kHz.
    // Every fragment wakes the audio thread, which reads, folds, converts,
    // mixes and frames it in one go; only a whole frame then wakes the
    // WebSocket server's queue. Fewer, larger fragments mean fewer wake-ups;
    // the latency budget absorbs them.
    static constexpr std::size_t kCycleFrames = 1024;

    static std::shared_ptr<SystemAudioCapturePipeline> make(Scheduler& scheduler,
                                                            std::shared_ptr<AudioPlatform> platform);
    ~SystemAudioCapturePipeline() override;

    void configure(int bufferSize, float micGain, float systemAudioGain) override;
    bool start() override;
    void stop() override;

    int bufferSize() const { return bufferSize_.load(); }
    float systemAudioGain() const { return systemAudioGain_->load(); }

private:
    SystemAudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);

    CaptureLifecycle::AttemptOutcome attempt(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation) const { return lifecycle_.isCurrent(generation); }
    void tearDown();
    AudioBlockHandler makeCycleHandler();
    // Processing queue: one converter per stream, made for its rate.
    void installConverter(double inputRate);
    void process(std::vector<float> mono, double rate);

    Scheduler& scheduler_;
    std::shared_ptr<AudioPlatform> platform_;
    std::atomic<int> bufferSize_{kDefaultBufferSize};
    const int sampleRate_ = kOutputSampleRate;
    // Shared with the audio thread, which reads it at every cycle.
    std::shared_ptr<std::atomic<float>> systemAudioGain_ = std::make_shared<std::atomic<float>>(1.0f);
    std::shared_ptr<TaskQueue> processingQueue_;

    CaptureLifecycle lifecycle_{"system audio"};
    // Non-zero while capture runs: what the audio and processing threads read.
    const std::shared_ptr<const std::atomic<std::uint64_t>> activeGeneration_ = lifecycle_.activeGeneration();

    // The stream on the monitor ("tap"); guarded so that a stop on another
    // thread and an attempt in progress never touch it at once.
    std::mutex resourceLock_;
    std::unique_ptr<AudioRecordStream> stream_;

    // Processing queue only: one converter per stream, its state running on
    // from cycle to cycle.
    std::unique_ptr<AudioResampler> converter_;
};

}  // namespace kestova
