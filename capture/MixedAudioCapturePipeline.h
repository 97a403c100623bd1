#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "capture/AudioDeviceMonitoring.h"
#include "capture/AudioSampleSource.h"
#include "capture/CaptureHealth.h"
#include "capture/CaptureMixer.h"
#include "capture/CaptureStartQueues.h"
#include "capture/CaptureSupervisionStates.h"
#include "capture/CompanionNativeCaptureState.h"
#include "capture/MicrophoneSilenceDetector.h"
#include "capture/MicrophoneWarning.h"
#include "capture/SourceStartRoundProgress.h"
#include "core/OneShotTimer.h"
#include "core/Scheduler.h"
#include "core/TaskQueue.h"

namespace kestova {

// The one source the WebSocket server streams: the microphone and the system
// audio mixed into a single 16 kHz mono stream by a CaptureMixer, which holds
// the data path. This class supervises it: it starts and stops the sources,
// reports the capture state and keeps capture alive.
//
// While running, a health check every 5 s replaces a microphone that stopped
// delivering, or rebuilds both sources when the system audio stalled, within a
// budget of 7 attempts; a change of the default devices, or a source whose
// stream died, rebuilds both sources 1000 ms after the last such event. The
// outcome reaches the consumer through onCaptureStateChanged. Where recovery
// stands and how the current round of source starts goes are explicit
// states (CaptureSupervisionStates.h), each with one checked writer; the
// health bookkeeping is a CaptureHealth value.
//
// All state lives on the mix queue, an audio strand: the sources' processing
// strands hand their chunks to it on the same thread, the audio thread that
// also serves the audio server connection, so nothing on the mix queue may
// wait for the server. The sources' blocking start() calls and the device
// monitor's start and stop run on start queues, and every callback holds the
// pipeline weakly. The two sources start side by side, each on a start queue
// of its own (the microphone on its own start queue where it has one, see
// AudioSampleSource::startQueue), so the first mixed chunk waits for the
// slower of the two starts rather than for both in turn.
//
// No thread is created on the audio thread: whatever the mix queue hands to
// a queue with threads of its own goes through CaptureStartQueues, which
// posts from a strand of the shared pool. A fresh microphone from the
// factory is made on the mix queue, so the factory must not start threads
// either (queues that start theirs with their first task are fine).
class MixedAudioCapturePipeline final : public AudioSampleSource,
                                        public std::enable_shared_from_this<MixedAudioCapturePipeline> {
public:
    // Makes a fresh microphone source each time the current one is replaced,
    // on the mix queue; it must return a source and start no thread.
    using MicPipelineFactory = std::function<std::shared_ptr<AudioSampleSource>()>;
    // Monotonic nanoseconds of uptime.
    using NowProvider = std::function<std::uint64_t()>;

    // nowProvider defaults to the scheduler's clock.
    static std::shared_ptr<MixedAudioCapturePipeline> make(Scheduler& scheduler,
                                                           std::shared_ptr<AudioSampleSource> micPipeline,
                                                           MicPipelineFactory micPipelineFactory,
                                                           std::shared_ptr<AudioSampleSource> systemAudioPipeline,
                                                           std::shared_ptr<AudioDeviceMonitoring> deviceMonitor,
                                                           NowProvider nowProvider = {});
    ~MixedAudioCapturePipeline() override;

    MixedAudioCapturePipeline(const MixedAudioCapturePipeline&) = delete;
    MixedAudioCapturePipeline& operator=(const MixedAudioCapturePipeline&) = delete;

    // Both run on the mix queue; set them before the first start().
    std::function<void()> onCaptureRecoveryExhausted;
    std::function<void(CompanionNativeCaptureState)> onCaptureStateChanged;
    // What the running capture learns about the microphone, from its chunks:
    // muted at the server, the monitor of an output, or silent at digital
    // zero for 10 s. Reported on the mix queue when it changes, first with
    // the first microphone chunk of a capture; a stop reports nothing (the
    // warning ends with the recording). The stream is not changed by it.
    std::function<void(MicrophoneWarning)> onMicrophoneWarningChanged;

    // Returns at once; the work runs on the mix queue.
    void configure(int bufferSize, float micGain, float systemAudioGain) override;
    // Returns at once: true when there is a system-audio source. The outcome
    // arrives through onCaptureStateChanged. The process's first start also
    // builds the microphone's drift filter, a few milliseconds on the
    // caller's thread (never the audio thread's).
    bool start() override;
    // Synchronous: no chunk and no state change follows it.
    void stop() override;

    // Whether the starts from now on cancel the echo of the system audio in
    // the microphone (a MicrophoneEchoCanceller for each run from start() to
    // stop(), one log line at each end). Off until set, and until then no
    // line says so. Returns at once.
    void setEchoCancellation(bool enabled);

private:
    // What one restart of the sources does.
    struct RestartPlan {
        // The microphone always restarts: stopped and started again, or
        // replaced by a fresh source from the factory.
        enum class Microphone { restartedInPlace, replaced };
        // A full start waits behind earlier full starts; a recovery starts
        // at once (see CaptureStartQueues).
        using StartQueue = CaptureStartQueues::Kind;

        Microphone microphone = Microphone::replaced;
        bool restartSystemAudio = true;
        StartQueue startQueue = StartQueue::replacementStart;
        // Logged once the state is set; empty: nothing.
        std::string_view logLine;
    };
    using StartedSource = SourceStartRoundProgress::Source;

    MixedAudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioSampleSource> micPipeline,
                              MicPipelineFactory micPipelineFactory,
                              std::shared_ptr<AudioSampleSource> systemAudioPipeline,
                              std::shared_ptr<AudioDeviceMonitoring> deviceMonitor, NowProvider nowProvider);

    void connectCallbacks();
    SamplesCallback micSamplesCallback(std::uint64_t generation);
    std::function<void()> micLostCallback(std::uint64_t generation);

    // Everything below runs on mixQueue_ (checked in debug builds).
    void beginCapture();
    void endCapture();
    void startEchoCancellation();
    void finishEchoCancellation();
    void applyConfiguration(int bufferSize, float micGain, float systemAudioGain);
    void handleMicSamples(const PcmChunk& chunk, std::uint64_t generation);
    void handleSystemAudioSamples(PcmChunk chunk);
    void noteMicrophoneWarning(const PcmChunk& chunk, std::uint64_t now);

    void transitionTo(CaptureRecoveryState next);
    bool isRunning() const;
    void setCaptureState(CompanionNativeCaptureState state);
    CompanionNativeCaptureState restartState() const;
    void reportFailed();
    void restartAllSources();
    void restart(const RestartPlan& plan);
    void replaceMicPipeline();
    void startSources(const RestartPlan& plan);
    void handleSourceStarted(std::uint64_t generation, StartedSource source, bool started);
    void handleStartFailure(std::uint64_t generation, StartedSource failed);
    bool isCurrentStart(std::uint64_t generation) const;

    void scheduleHealthCheck();
    void runHealthCheck();
    void handleCaptureLost(const char* source, std::optional<std::uint64_t> micGeneration);
    void requestSourceRefresh();
    void runSourceRefresh();

    int bufferSize_ = kDefaultBufferSize;
    float micGain_ = 1.0f;
    float systemAudioGain_ = 1.0f;

    std::shared_ptr<TaskQueue> mixQueue_;
    CaptureStartQueues startQueues_;

    CaptureRecoveryState recovery_ = CaptureRecoveryState::stopped;
    std::optional<bool> echoCancellation_;
    std::shared_ptr<AudioDeviceMonitoring> deviceMonitor_;
    std::shared_ptr<AudioSampleSource> micPipeline_;
    MicPipelineFactory micPipelineFactory_;
    std::uint64_t micSourceGeneration_ = 1;
    // Fixed at construction, so start() may read it from any thread.
    const std::shared_ptr<AudioSampleSource> systemAudioPipeline_;
    CaptureMixer mixer_;
    MicrophoneSilenceDetector microphoneSilence_;
    // The last warning reported in this capture; none reported yet: absent.
    std::optional<MicrophoneWarning> microphoneWarning_;
    NowProvider nowProvider_;
    OneShotTimer sourceRefreshTimer_;
    // Tags each round's start tasks, so outcomes of a superseded round are dropped.
    std::uint64_t sourceStartGeneration_ = 0;
    SourceStartRoundProgress startRound_;
    OneShotTimer healthCheckTimer_;
    CaptureHealth health_;
    std::optional<CompanionNativeCaptureState> captureState_;
};

}  // namespace kestova
