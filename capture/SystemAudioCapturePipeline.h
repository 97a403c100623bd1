#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/AudioResampler.h"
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
    static constexpr int kMaximumAttempts = 7;
    static constexpr std::size_t kCycleFrames = 512;

    static std::shared_ptr<SystemAudioCapturePipeline> make(Scheduler& scheduler,
                                                            std::shared_ptr<AudioPlatform> platform);
    ~SystemAudioCapturePipeline() override;

    void configure(int bufferSize, float micGain, float loopbackGain) override;
    bool start() override;
    void stop() override;

    int bufferSize() const { return bufferSize_.load(); }
    float loopbackGain() const { return loopbackGain_->load(); }

private:
    SystemAudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);

    bool runAttempts(std::uint64_t generation);
    bool attempt(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation);
    void tearDown();
    AudioBlockHandler makeCycleHandler();
    void process(const std::vector<float>& mono, double rate);

    Scheduler& scheduler_;
    std::shared_ptr<AudioPlatform> platform_;
    std::atomic<int> bufferSize_{kDefaultBufferSize};
    const int sampleRate_ = kOutputSampleRate;
    const int channels_ = kOutputChannels;
    std::atomic<float> micGain_{1.0f};
    // Shared with the audio thread, which reads it at every cycle.
    std::shared_ptr<std::atomic<float>> loopbackGain_ = std::make_shared<std::atomic<float>>(1.0f);
    std::shared_ptr<TaskQueue> processingQueue_;

    std::mutex stateLock_;
    bool isRunning_ = false;
    std::uint64_t lifecycleGeneration_ = 0;
    // isRunning_ for the audio and processing threads, which take no lock.
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);

    // The monitor ("tap") and its stream; guarded so that a stop on another
    // thread and an attempt in progress never touch them at once.
    std::mutex resourceLock_;
    std::optional<std::string> monitorName_;
    std::unique_ptr<AudioRecordStream> stream_;

    // Processing queue only: one converter per stream, its state running on
    // from cycle to cycle.
    std::unique_ptr<AudioResampler> converter_;
    std::vector<std::int16_t> converted_;
};

}  // namespace kestova
