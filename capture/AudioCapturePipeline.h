#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/AudioResampler.h"
#include "capture/AudioSampleSource.h"
#include "core/Scheduler.h"
#include "platform/audio/AudioPlatform.h"

namespace kestova {

// Captures the default input device (microphone) and delivers 16 kHz mono
// 16-bit chunks with the microphone gain applied. start() blocks through up
// to seven attempts; a transient input format is rejected and retried, and a
// Bluetooth input is first given time to settle in its hands-free format.
// The audio thread only copies blocks; conversion and delivery run on the
// processing queue. Every start and stop advances a generation, and only
// blocks of the current one are delivered.
class AudioCapturePipeline final : public AudioSampleSource,
                                   public std::enable_shared_from_this<AudioCapturePipeline> {
public:
    static constexpr int kMaximumAttempts = 7;
    static constexpr std::size_t kTapBlockFrames = 2048;

    static std::shared_ptr<AudioCapturePipeline> make(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);
    ~AudioCapturePipeline() override;

    void configure(int bufferSize, float micGain, float loopbackGain) override;
    bool start() override;
    void stop() override;

    bool isMutedAtSource() const override { return sourceMuted_.load(); }

    int bufferSize() const { return bufferSize_.load(); }
    float micGain() const { return micGain_.load(); }

private:
    enum class AttemptOutcome { started, retry, abandoned };
    struct CapturedBlock {
        AudioFormat format;
        std::size_t frames = 0;
        std::vector<float> samples;
    };
    // What the audio thread reads instead of taking the state lock: the
    // generation capture currently runs under, 0 when not running.
    struct TapGate {
        std::atomic<std::uint64_t> activeGeneration{0};
    };

    AudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);

    bool startOnLifecycleQueue();
    bool runAttempts(std::uint64_t generation);
    AttemptOutcome attempt(std::uint64_t generation);
    void waitForBluetoothSettle(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation);
    void setRunning(bool running, std::uint64_t* generation);
    void tearDownEngineState();
    void tearDownFully();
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
    std::shared_ptr<TaskQueue> lifecycleQueue_;
    std::shared_ptr<TaskQueue> processingQueue_;

    std::mutex stateLock_;
    bool isRunning_ = false;
    std::uint64_t lifecycleGeneration_ = 0;
    std::shared_ptr<TapGate> gate_ = std::make_shared<TapGate>();

    // Lifecycle queue only.
    std::unique_ptr<AudioRecordStream> stream_;
    bool tapInstalled_ = false;

    // Processing queue only.
    std::optional<std::int64_t> lastMuteCheckNs_;
    std::unique_ptr<AudioResampler> converter_;
    std::optional<AudioFormat> converterInputFormat_;
    std::vector<std::int16_t> converted_;
};

}  // namespace kestova
