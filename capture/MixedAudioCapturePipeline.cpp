#include "capture/MixedAudioCapturePipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "capture/SaturatingPcmMix.h"
#include "core/Log.h"
#include "core/WeakCallback.h"

namespace kestova {

namespace {

constexpr const char* kMixQueueLabel = "MacCompanionApp.MixedAudioCapturePipeline";

// Age of a stored time; a time that is absent or zero is no time at all.
std::optional<std::uint64_t> ageNs(const std::optional<std::uint64_t>& time, std::uint64_t now) {
    if (!time || *time == 0) return std::nullopt;
    return now > *time ? now - *time : 0;
}

bool holdsNonZeroSample(const PcmChunk& chunk, std::size_t bytes) {
    return std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes),
                       [](std::uint8_t byte) { return byte != 0; });
}

const char* missingSourcesText(bool micMissing, bool loopbackMissing) {
    if (micMissing && loopbackMissing) return "microphone and system-audio";
    return micMissing ? "microphone" : "system-audio";
}

}  // namespace

std::shared_ptr<MixedAudioCapturePipeline> MixedAudioCapturePipeline::make(
    Scheduler& scheduler, std::shared_ptr<AudioSampleSource> micPipeline, MicPipelineFactory micPipelineFactory,
    std::shared_ptr<AudioSampleSource> loopbackPipeline, std::shared_ptr<AudioDeviceMonitoring> deviceMonitor,
    NowProvider nowProvider) {
    std::shared_ptr<MixedAudioCapturePipeline> pipeline(
        new MixedAudioCapturePipeline(scheduler, std::move(micPipeline), std::move(micPipelineFactory),
                                      std::move(loopbackPipeline), std::move(deviceMonitor), std::move(nowProvider)));
    pipeline->connectCallbacks();
    return pipeline;
}

MixedAudioCapturePipeline::MixedAudioCapturePipeline(Scheduler& scheduler,
                                                     std::shared_ptr<AudioSampleSource> micPipeline,
                                                     MicPipelineFactory micPipelineFactory,
                                                     std::shared_ptr<AudioSampleSource> loopbackPipeline,
                                                     std::shared_ptr<AudioDeviceMonitoring> deviceMonitor,
                                                     NowProvider nowProvider)
    : scheduler_(scheduler),
      mixQueue_(scheduler.makeSerialQueue(kMixQueueLabel)),
      sourceStartQueue_(scheduler.makeSerialQueue(std::string(kMixQueueLabel) + ".SourceStart")),
      replacementStartQueue_(scheduler.makeConcurrentQueue(std::string(kMixQueueLabel) + ".ReplacementStart")),
      retiredMicQueue_(scheduler.makeConcurrentQueue(std::string(kMixQueueLabel) + ".RetiredMic")),
      deviceMonitor_(std::move(deviceMonitor)),
      micPipeline_(std::move(micPipeline)),
      micPipelineFactory_(std::move(micPipelineFactory)),
      loopbackPipeline_(std::move(loopbackPipeline)),
      nowProvider_(std::move(nowProvider)) {
    if (!nowProvider_) {
        nowProvider_ = [&clock = scheduler.clock()] { return static_cast<std::uint64_t>(clock.uptimeNs()); };
    }
}

MixedAudioCapturePipeline::~MixedAudioCapturePipeline() {
    // A start queue may be blocked for seconds in a source's start(), or wait
    // on the mix queue this destructor may be running on: join them elsewhere.
    scheduler_.globalQueue(Scheduler::QualityOfService::utility)
        .async([sourceStart = std::move(sourceStartQueue_), replacementStart = std::move(replacementStartQueue_),
                retiredMic = std::move(retiredMicQueue_)] {});
}

// Each callback holds the pipeline weakly and hops to the mix queue, where the
// pipeline is locked (and possibly released), never on a source's thread.
void MixedAudioCapturePipeline::connectCallbacks() {
    micPipeline_->onSamples = micSamplesCallback(micSourceGeneration_);
    micPipeline_->onCaptureLost = micLostCallback(micSourceGeneration_);
    std::weak_ptr<MixedAudioCapturePipeline> weak = weak_from_this();
    if (loopbackPipeline_) {
        loopbackPipeline_->onSamples = [weak, queue = mixQueue_](const PcmChunk& chunk) {
            queue->async([weak, chunk] {
                if (auto self = weak.lock()) self->handleLoopbackSamples(chunk);
            });
        };
        loopbackPipeline_->onCaptureLost = [weak, queue = mixQueue_] {
            queue->async([weak] {
                if (auto self = weak.lock()) self->handleCaptureLost("system-audio", std::nullopt);
            });
        };
    }
    auto refresh = [weak, queue = mixQueue_] {
        queue->async([weak] {
            if (auto self = weak.lock()) self->requestSourceRefresh(true, true);
        });
    };
    deviceMonitor_->onDefaultInputChanged = refresh;
    deviceMonitor_->onDefaultOutputChanged = refresh;
}

AudioSampleSource::SamplesCallback MixedAudioCapturePipeline::micSamplesCallback(std::uint64_t generation) {
    return [weak = weak_from_this(), queue = mixQueue_, generation](const PcmChunk& chunk) {
        queue->async([weak, chunk, generation] {
            if (auto self = weak.lock()) self->handleMicSamples(chunk, generation);
        });
    };
}

std::function<void()> MixedAudioCapturePipeline::micLostCallback(std::uint64_t generation) {
    return [weak = weak_from_this(), queue = mixQueue_, generation] {
        queue->async([weak, generation] {
            if (auto self = weak.lock()) self->handleCaptureLost("microphone", generation);
        });
    };
}

void MixedAudioCapturePipeline::configure(int bufferSize, float micGain, float loopbackGain) {
    mixQueue_->async(weakCallback(weak_from_this(), [bufferSize, micGain, loopbackGain](MixedAudioCapturePipeline& self) {
        self.applyConfiguration(bufferSize, micGain, loopbackGain);
    }));
}

bool MixedAudioCapturePipeline::start() {
    mixQueue_->async(weakCallback(weak_from_this(), [](MixedAudioCapturePipeline& self) { self.beginCapture(); }));
    return loopbackPipeline_ != nullptr;
}

void MixedAudioCapturePipeline::stop() {
    mixQueue_->sync([this] { endCapture(); });
}

void MixedAudioCapturePipeline::applyConfiguration(int bufferSize, float micGain, float loopbackGain) {
    bufferSize_ = bufferSize;
    micGain_ = micGain;
    loopbackGain_ = loopbackGain;
    micPipeline_->configure(bufferSize, micGain, 1.0f);
    if (loopbackPipeline_) loopbackPipeline_->configure(bufferSize, 1.0f, loopbackGain);
    if (isRunning_) restartAllSources();
}

void MixedAudioCapturePipeline::beginCapture() {
    if (isRunning_) return;
    isRunning_ = true;
    micPending_.clear();
    lastLoopbackTime_.reset();
    lastMicTime_.reset();
    lastLiveMicTime_.reset();
    lastCaptureRestartTime_.reset();
    captureRecoveryBudget_.attempts = 0;
    rebuildingAfterLoss_ = false;
    firstOutputFrameProduced_ = false;
    hasReachedStreaming_ = false;
    deviceMonitor_->start();
    restartAllSources();
    scheduleHealthCheck();
}

void MixedAudioCapturePipeline::endCapture() {
    if (!isRunning_) return;
    isRunning_ = false;
    pendingSourceRefresh_.cancel();
    pendingSourceRefresh_ = {};
    pendingCaptureHealthCheck_.cancel();
    pendingCaptureHealthCheck_ = {};
    shouldRestartMic_ = false;
    shouldRestartLoopback_ = false;
    ++sourceStartGeneration_;  // start tasks in flight give up at their next check
    micPending_.clear();
    lastLoopbackTime_.reset();
    lastMicTime_.reset();
    lastLiveMicTime_.reset();
    captureRecoveryBudget_.attempts = 0;
    rebuildingAfterLoss_ = false;
    captureState_.reset();
    hasReachedStreaming_ = false;
    firstOutputFrameProduced_ = false;
    deviceMonitor_->stop();
    replaceMicPipeline();
    if (loopbackPipeline_) loopbackPipeline_->stop();
}

// Samples

void MixedAudioCapturePipeline::handleMicSamples(const PcmChunk& chunk, std::uint64_t generation) {
    if (!isRunning_ || generation != micSourceGeneration_) return;
    const std::size_t bytes = chunk.size() & ~std::size_t{1};
    if (bytes == 0) return;
    lastMicTime_ = nowProvider_();
    // A microphone muted at its source is live but silent: the system audio
    // goes out mixed with its silence, and its voice joins once unmuted. Only
    // zeros from a source that is not muted point at a broken capture.
    if (holdsNonZeroSample(chunk, bytes) || micPipeline_->isMutedAtSource()) lastLiveMicTime_ = nowProvider_();
    if (!loopbackPipeline_ || !lastLiveMicTime_) return;
    const auto loopbackAge = ageNs(lastLoopbackTime_, nowProvider_());
    if (loopbackAge && *loopbackAge <= loopbackIdleThresholdNs) {
        micPending_.insert(micPending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes));
    } else {
        // The system audio is idle: nothing would take these bytes in time.
        micPending_.clear();
    }
}

void MixedAudioCapturePipeline::handleLoopbackSamples(const PcmChunk& chunk) {
    if (!isRunning_) return;
    lastLoopbackTime_ = nowProvider_();
    const std::size_t bytes = chunk.size() & ~std::size_t{1};
    if (bytes == 0) return;
    // Until the microphone is live (a non-zero sample, or muted at its
    // source) nothing goes out.
    if (!lastLiveMicTime_) return;
    const PcmChunk out = mixPcm(takeMicBytes(bytes), chunk);
    noteOutput(out);
    if (onSamples) onSamples(out);
}

// The first `requested` bytes of the pending microphone audio, padded with
// silence when the microphone is behind.
PcmChunk MixedAudioCapturePipeline::takeMicBytes(std::size_t requested) {
    const std::size_t bytes = requested & ~std::size_t{1};
    if (bytes == 0) return {};
    if (micPending_.size() >= bytes) {
        PcmChunk taken(micPending_.begin(), micPending_.begin() + static_cast<std::ptrdiff_t>(bytes));
        micPending_.erase(micPending_.begin(), micPending_.begin() + static_cast<std::ptrdiff_t>(bytes));
        return taken;
    }
    PcmChunk taken(micPending_.begin(), micPending_.begin() + static_cast<std::ptrdiff_t>(micPending_.size() & ~std::size_t{1}));
    taken.resize(bytes, 0);
    micPending_.clear();
    return taken;
}

void MixedAudioCapturePipeline::noteOutput(const PcmChunk& out) {
    if (out.empty() || firstOutputFrameProduced_ || !lastLiveMicTime_ || !lastLoopbackTime_) return;
    firstOutputFrameProduced_ = true;
    rebuildingAfterLoss_ = false;
    hasReachedStreaming_ = true;
    setCaptureState(CompanionNativeCaptureState::streaming);
}

// State and source starts

void MixedAudioCapturePipeline::setCaptureState(CompanionNativeCaptureState state) {
    if (captureState_ == state) return;
    captureState_ = state;
    if (onCaptureStateChanged) onCaptureStateChanged(state);
}

CompanionNativeCaptureState MixedAudioCapturePipeline::restartState() const {
    return hasReachedStreaming_ ? CompanionNativeCaptureState::recovering : CompanionNativeCaptureState::starting;
}

void MixedAudioCapturePipeline::reportFailed() {
    setCaptureState(CompanionNativeCaptureState::failed);
    if (onCaptureRecoveryExhausted) onCaptureRecoveryExhausted();
}

void MixedAudioCapturePipeline::restartAllSources() {
    micPending_.clear();
    if (!loopbackPipeline_) {
        micPipeline_->stop();
        reportFailed();
        return;
    }
    firstOutputFrameProduced_ = false;
    lastMicTime_.reset();
    lastLiveMicTime_.reset();
    lastLoopbackTime_.reset();
    setCaptureState(restartState());
    micPipeline_->stop();
    loopbackPipeline_->stop();
    lastCaptureRestartTime_ = nowProvider_();
    startSources(true, true, false);
}

void MixedAudioCapturePipeline::replaceMicPipeline() {
    auto replacement = micPipelineFactory_();
    replacement->configure(bufferSize_, micGain_, 1.0f);
    ++micSourceGeneration_;
    replacement->onSamples = micSamplesCallback(micSourceGeneration_);
    replacement->onCaptureLost = micLostCallback(micSourceGeneration_);
    auto retired = std::exchange(micPipeline_, std::move(replacement));
    if (retired == micPipeline_) {
        retired->stop();
    } else {
        // The task keeps the retired source alive until its stop has run.
        retiredMicQueue_->async([retired] { retired->stop(); });
    }
}

void MixedAudioCapturePipeline::startSources(bool restartMic, bool restartLoopback, bool useReplacementQueue) {
    const std::uint64_t generation = ++sourceStartGeneration_;
    std::weak_ptr<MixedAudioCapturePipeline> weak = weak_from_this();
    // Asked on the mix queue, so the start thread never holds the pipeline.
    auto isCurrent = [weak, queue = mixQueue_, generation] {
        bool current = false;
        queue->sync([&] {
            auto self = weak.lock();
            current = self && self->isRunning_ && self->sourceStartGeneration_ == generation;
        });
        return current;
    };
    auto reportFailure = [weak, queue = mixQueue_, generation](bool micFailed, bool loopbackFailed) {
        queue->async([weak, generation, micFailed, loopbackFailed] {
            if (auto self = weak.lock()) self->handleStartFailure(generation, micFailed, loopbackFailed);
        });
    };
    auto& startQueue = useReplacementQueue ? *replacementStartQueue_ : *sourceStartQueue_;
    startQueue.async([isCurrent, reportFailure, mic = micPipeline_, loopback = loopbackPipeline_, restartMic,
                      restartLoopback] {
        if (!isCurrent()) return;
        if (restartLoopback && (!loopback || !loopback->start())) {
            reportFailure(false, true);
            return;
        }
        if (!isCurrent() || !restartMic) return;
        if (!mic->start()) reportFailure(true, false);
    });
}

void MixedAudioCapturePipeline::handleStartFailure(std::uint64_t generation, bool micFailed, bool loopbackFailed) {
    if (!isRunning_ || sourceStartGeneration_ != generation) return;
    logLine(std::string("MacCompanionApp: failed to restart ") + missingSourcesText(micFailed, loopbackFailed) +
            " capture after retries");
    // An audio server that is restarting may take longer than one round of
    // start attempts; after a lost stream the rebuild is tried again, within
    // the recovery budget, before the capture counts as failed.
    if (rebuildingAfterLoss_ && captureRecoveryBudget_.attempts < captureRecoveryBudget_.maxAttempts) {
        ++captureRecoveryBudget_.attempts;
        requestSourceRefresh(true, true);
        return;
    }
    rebuildingAfterLoss_ = false;
    reportFailed();
}

// Health checks and recovery

void MixedAudioCapturePipeline::scheduleHealthCheck() {
    pendingCaptureHealthCheck_.cancel();
    pendingCaptureHealthCheck_ =
        mixQueue_->asyncAfter(std::chrono::nanoseconds(healthCheckIntervalNs),
                              weakCallback(weak_from_this(), [](MixedAudioCapturePipeline& self) { self.runHealthCheck(); }));
}

void MixedAudioCapturePipeline::runHealthCheck() {
    pendingCaptureHealthCheck_ = {};
    if (!isRunning_) return;
    const std::uint64_t now = nowProvider_();
    // Sources that were just (re)started get time to deliver.
    if (const auto sinceRestart = ageNs(lastCaptureRestartTime_, now);
        sinceRestart && *sinceRestart < captureRestartSettleDelayNs) {
        scheduleHealthCheck();
        return;
    }
    const bool micMissing = isMicMissing(now);
    const bool loopbackMissing = isLoopbackMissing(now);
    if (!micMissing && !loopbackMissing) {
        captureRecoveryBudget_.attempts = 0;
        scheduleHealthCheck();
        return;
    }
    if (captureRecoveryBudget_.attempts >= captureRecoveryBudget_.maxAttempts) {
        logLine("MacCompanionApp: capture health check failed after " +
                std::to_string(captureRecoveryBudget_.maxAttempts) + " recovery attempts");
        reportFailed();
        return;
    }
    ++captureRecoveryBudget_.attempts;
    logLine(std::string("MacCompanionApp: missing ") + missingSourcesText(micMissing, loopbackMissing) +
            " samples; attempting capture recovery " + std::to_string(captureRecoveryBudget_.attempts) + "/" +
            std::to_string(captureRecoveryBudget_.maxAttempts));
    if (micMissing && !loopbackMissing) {
        replaceStalledMic();
    } else {
        recoverAllSources();
    }
    scheduleHealthCheck();
}

bool MixedAudioCapturePipeline::isMicMissing(std::uint64_t now) const {
    if (!lastLiveMicTime_) return true;
    const auto age = ageNs(lastMicTime_, now);
    return !age || *age > micHealthTimeoutNs;
}

bool MixedAudioCapturePipeline::isLoopbackMissing(std::uint64_t now) const {
    if (!loopbackPipeline_) return false;
    const auto age = ageNs(lastLoopbackTime_, now);
    return !age || *age > micHealthTimeoutNs;
}

void MixedAudioCapturePipeline::replaceStalledMic() {
    micPending_.clear();
    firstOutputFrameProduced_ = false;
    lastMicTime_.reset();
    lastLiveMicTime_.reset();
    setCaptureState(restartState());
    replaceMicPipeline();
    lastCaptureRestartTime_ = nowProvider_();
    logLine("MacCompanionApp: replacing stalled microphone capture while preserving system-audio tap");
    startSources(true, false, true);
}

void MixedAudioCapturePipeline::recoverAllSources() {
    micPending_.clear();
    firstOutputFrameProduced_ = false;
    lastMicTime_.reset();
    lastLiveMicTime_.reset();
    lastLoopbackTime_.reset();
    setCaptureState(restartState());
    replaceMicPipeline();
    if (loopbackPipeline_) loopbackPipeline_->stop();
    lastCaptureRestartTime_ = nowProvider_();
    startSources(true, true, true);
}

void MixedAudioCapturePipeline::handleCaptureLost(const char* source, std::optional<std::uint64_t> micGeneration) {
    if (!isRunning_ || (micGeneration && *micGeneration != micSourceGeneration_)) return;
    // A stream that died (the audio server restarted, a device went away)
    // will not deliver again: rebuild capture as after a device change
    // instead of waiting for the health check to find it silent.
    logLine(std::string("MacCompanionApp: ") + source + " capture stream lost; restarting capture");
    rebuildingAfterLoss_ = true;
    requestSourceRefresh(true, true);
}

void MixedAudioCapturePipeline::requestSourceRefresh(bool restartMic, bool restartLoopback) {
    shouldRestartMic_ = shouldRestartMic_ || restartMic;
    shouldRestartLoopback_ = shouldRestartLoopback_ || restartLoopback;
    if (!isRunning_) {
        shouldRestartMic_ = false;
        shouldRestartLoopback_ = false;
        return;
    }
    // A burst of device changes leads to one refresh after the last of them.
    pendingSourceRefresh_.cancel();
    pendingSourceRefresh_ =
        mixQueue_->asyncAfter(std::chrono::milliseconds(sourceRefreshDebounceMs),
                              weakCallback(weak_from_this(), [](MixedAudioCapturePipeline& self) { self.runSourceRefresh(); }));
}

void MixedAudioCapturePipeline::runSourceRefresh() {
    pendingSourceRefresh_ = {};
    const bool restartMic = std::exchange(shouldRestartMic_, false);
    const bool restartLoopback = std::exchange(shouldRestartLoopback_, false);
    if (!isRunning_ || (!restartMic && !restartLoopback)) return;
    restartSources(restartMic, restartLoopback, true,
                   "MacCompanionApp: audio device changed; restarting microphone and system-audio capture");
    scheduleHealthCheck();
}

void MixedAudioCapturePipeline::restartSources(bool restartMic, bool restartLoopback, bool replaceMic,
                                               const std::string& message) {
    if (!restartMic && !restartLoopback) return;
    micPending_.clear();
    firstOutputFrameProduced_ = false;
    if (restartMic) {
        lastMicTime_.reset();
        lastLiveMicTime_.reset();
    }
    if (restartLoopback) lastLoopbackTime_.reset();
    setCaptureState(restartState());
    if (!message.empty()) logLine(message);
    if (restartMic) {
        if (replaceMic) {
            replaceMicPipeline();
        } else {
            micPipeline_->stop();
        }
    }
    if (restartLoopback && loopbackPipeline_) loopbackPipeline_->stop();
    lastCaptureRestartTime_ = nowProvider_();
    startSources(restartMic, restartLoopback, replaceMic);
}

}  // namespace kestova
