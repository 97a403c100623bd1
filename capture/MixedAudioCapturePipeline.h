#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/AudioDeviceMonitoring.h"
#include "capture/AudioSampleSource.h"
#include "capture/CompanionNativeCaptureState.h"
#include "core/Scheduler.h"
#include "core/TaskQueue.h"

namespace kestova {

// Recovery attempts since the last healthy check.
struct CaptureRecoveryBudget {
    int attempts = 0;
    int maxAttempts = 7;
};

// The one source the WebSocket server streams: the microphone and the system
// audio mixed into a single 16 kHz mono stream. The system audio is the clock
// of the output: each of its chunks takes as many microphone bytes from a
// pending buffer and goes out as their saturated sum; nothing goes out
// without it.
//
// While running, a health check every 5 s replaces a microphone that stopped
// delivering, or rebuilds both sources when the system audio stalled, within a
// budget of 7 attempts; a change of the default devices, or a source whose
// stream died, rebuilds both sources 1000 ms after the last such event. The
// outcome reaches the consumer through onCaptureStateChanged.
//
// All state lives on the mix queue. The sources' blocking start() calls run on
// dedicated start queues, and every callback holds the pipeline weakly.
class MixedAudioCapturePipeline final : public AudioSampleSource,
                                        public std::enable_shared_from_this<MixedAudioCapturePipeline> {
public:
    // Makes a fresh microphone source each time the current one is replaced;
    // it must return a source.
    using MicPipelineFactory = std::function<std::shared_ptr<AudioSampleSource>()>;
    // Monotonic nanoseconds of uptime.
    using NowProvider = std::function<std::uint64_t()>;

    static constexpr std::uint64_t loopbackIdleThresholdNs = 500'000'000;
    static constexpr int sourceRefreshDebounceMs = 1000;
    static constexpr std::uint64_t healthCheckIntervalNs = 5'000'000'000;
    static constexpr std::uint64_t micHealthTimeoutNs = 8'000'000'000;
    static constexpr std::uint64_t captureRestartSettleDelayNs = 7'000'000'000;

    // nowProvider defaults to the scheduler's clock.
    static std::shared_ptr<MixedAudioCapturePipeline> make(Scheduler& scheduler,
                                                           std::shared_ptr<AudioSampleSource> micPipeline,
                                                           MicPipelineFactory micPipelineFactory,
                                                           std::shared_ptr<AudioSampleSource> loopbackPipeline,
                                                           std::shared_ptr<AudioDeviceMonitoring> deviceMonitor,
                                                           NowProvider nowProvider = {});
    ~MixedAudioCapturePipeline() override;

    MixedAudioCapturePipeline(const MixedAudioCapturePipeline&) = delete;
    MixedAudioCapturePipeline& operator=(const MixedAudioCapturePipeline&) = delete;

    // Both run on the mix queue; set them before the first start().
    std::function<void()> onCaptureRecoveryExhausted;
    std::function<void(CompanionNativeCaptureState)> onCaptureStateChanged;

    // Returns at once; the work runs on the mix queue.
    void configure(int bufferSize, float micGain, float loopbackGain) override;
    // Returns at once: true when there is a system-audio source. The outcome
    // arrives through onCaptureStateChanged.
    bool start() override;
    // Synchronous: no chunk and no state change follows it.
    void stop() override;

private:
    MixedAudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioSampleSource> micPipeline,
                              MicPipelineFactory micPipelineFactory,
                              std::shared_ptr<AudioSampleSource> loopbackPipeline,
                              std::shared_ptr<AudioDeviceMonitoring> deviceMonitor, NowProvider nowProvider);

    void connectCallbacks();
    SamplesCallback micSamplesCallback(std::uint64_t generation);
    std::function<void()> micLostCallback(std::uint64_t generation);

    // Everything below runs on mixQueue_.
    void beginCapture();
    void endCapture();
    void applyConfiguration(int bufferSize, float micGain, float loopbackGain);
    void handleMicSamples(const PcmChunk& chunk, std::uint64_t generation);
    void handleLoopbackSamples(const PcmChunk& chunk);
    PcmChunk takeMicBytes(std::size_t requested);
    void noteOutput(const PcmChunk& out);

    void setCaptureState(CompanionNativeCaptureState state);
    CompanionNativeCaptureState restartState() const;
    void restartAllSources();
    void replaceMicPipeline();
    void startSources(bool restartMic, bool restartLoopback, bool useReplacementQueue);
    void handleStartFailure(std::uint64_t generation, bool micFailed, bool loopbackFailed);
    void reportFailed();

    void scheduleHealthCheck();
    void runHealthCheck();
    bool isMicMissing(std::uint64_t now) const;
    bool isLoopbackMissing(std::uint64_t now) const;
    void replaceStalledMic();
    void recoverAllSources();
    void handleCaptureLost(const char* source, std::optional<std::uint64_t> micGeneration);
    void requestSourceRefresh(bool restartMic, bool restartLoopback);
    void runSourceRefresh();
    void restartSources(bool restartMic, bool restartLoopback, bool replaceMic, const std::string& message);

    Scheduler& scheduler_;
    int bufferSize_ = kDefaultBufferSize;
    float micGain_ = 1.0f;
    float loopbackGain_ = 1.0f;

    std::shared_ptr<TaskQueue> mixQueue_;
    std::shared_ptr<TaskQueue> sourceStartQueue_;
    std::shared_ptr<TaskQueue> replacementStartQueue_;
    std::shared_ptr<TaskQueue> retiredMicQueue_;

    bool isRunning_ = false;
    std::shared_ptr<AudioDeviceMonitoring> deviceMonitor_;
    std::shared_ptr<AudioSampleSource> micPipeline_;
    MicPipelineFactory micPipelineFactory_;
    std::uint64_t micSourceGeneration_ = 1;
    // Fixed at construction, so start() may read it from any thread.
    const std::shared_ptr<AudioSampleSource> loopbackPipeline_;
    PcmChunk micPending_;
    std::optional<std::uint64_t> lastLoopbackTime_;
    NowProvider nowProvider_;
    TaskHandle pendingSourceRefresh_;
    bool shouldRestartMic_ = false;
    bool shouldRestartLoopback_ = false;
    std::uint64_t sourceStartGeneration_ = 0;
    std::optional<std::uint64_t> lastMicTime_;
    std::optional<std::uint64_t> lastLiveMicTime_;
    std::optional<std::uint64_t> lastCaptureRestartTime_;
    TaskHandle pendingCaptureHealthCheck_;
    CaptureRecoveryBudget captureRecoveryBudget_;
    std::optional<CompanionNativeCaptureState> captureState_;
    bool hasReachedStreaming_ = false;
    bool firstOutputFrameProduced_ = false;
    // A source's stream died and capture has not streamed again since.
    bool rebuildingAfterLoss_ = false;
};

}  // namespace kestova
