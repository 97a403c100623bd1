/*
 * Runs a microphone and a system-audio source side by side, passes both into one mixer and hands
 * on the mixed chunks, restarting sources that stall, get lost or change device. Callbacks from
 * the sources and the device monitor hop onto the mix queue, where the state is read and changed;
 * the sources' start calls run on separate start queues and report back to it. Output is produced
 * only when a system-audio chunk arrives, so that source paces the stream. Lost streams, device
 * changes, failed health checks and new settings lead to restart(), which stops and starts sources
 * under a new start generation. Generation numbers let results of superseded starts and chunks of
 * replaced microphones be dropped.
 */
#include "capture/MixedAudioCapturePipeline.h"

#include <string>
#include <utility>

#include "capture/ResamplingSampleQueue.h"
#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

namespace {

constexpr const char* kMixQueueLabel = "MacCompanionApp.MixedAudioCapturePipeline";

constexpr std::string_view kReplacingStalledMicrophone =
    "MacCompanionApp: replacing stalled microphone capture while preserving system-audio tap";
constexpr std::string_view kDeviceChanged =
    "MacCompanionApp: audio device changed; restarting microphone and system-audio capture";

// Meant for the case that at least one source is missing: with both flags false it would still
// answer "system-audio".
const char* missingSourcesText(bool microphoneMissing, bool systemAudioMissing) {
    if (microphoneMissing && systemAudioMissing) return "microphone and system-audio";
    return microphoneMissing ? "microphone" : "system-audio";
}

}  // namespace

// Construction and wiring are two steps because weak_from_this() gives an empty pointer until a
// shared_ptr owns the object; callbacks made in the constructor would never reach the pipeline.
// systemAudioPipeline may be null, but micPipeline and deviceMonitor are dereferenced while wiring
// and must not be.
std::shared_ptr<MixedAudioCapturePipeline> MixedAudioCapturePipeline::make(
    Scheduler& scheduler, std::shared_ptr<AudioSampleSource> micPipeline, MicPipelineFactory micPipelineFactory,
    std::shared_ptr<AudioSampleSource> systemAudioPipeline, std::shared_ptr<AudioDeviceMonitoring> deviceMonitor,
    NowProvider nowProvider) {
    std::shared_ptr<MixedAudioCapturePipeline> pipeline(new MixedAudioCapturePipeline(
        scheduler, std::move(micPipeline), std::move(micPipelineFactory), std::move(systemAudioPipeline),
        std::move(deviceMonitor), std::move(nowProvider)));
    pipeline->connectCallbacks();
    return pipeline;
}

// The mixer_ and health_ initialisers test the member systemAudioPipeline_, as the parameter of
// nearly the same name has been moved from by then. This relies on that member being declared
// before both of them, since members are initialised in declaration order.
MixedAudioCapturePipeline::MixedAudioCapturePipeline(Scheduler& scheduler,
                                                     std::shared_ptr<AudioSampleSource> micPipeline,
                                                     MicPipelineFactory micPipelineFactory,
                                                     std::shared_ptr<AudioSampleSource> systemAudioPipeline,
                                                     std::shared_ptr<AudioDeviceMonitoring> deviceMonitor,
                                                     NowProvider nowProvider)
    : mixQueue_(scheduler.makeAudioStrand(kMixQueueLabel)),
      startQueues_(scheduler, kMixQueueLabel),
      deviceMonitor_(std::move(deviceMonitor)),
      micPipeline_(std::move(micPipeline)),
      micPipelineFactory_(std::move(micPipelineFactory)),
      systemAudioPipeline_(std::move(systemAudioPipeline)),
      mixer_(systemAudioPipeline_ != nullptr),
      nowProvider_(std::move(nowProvider)),
      health_(systemAudioPipeline_ != nullptr) {
    // The fallback clock is held by reference, so the scheduler's clock has to outlive this
    // pipeline.
    if (!nowProvider_) {
        nowProvider_ = [&clock = scheduler.clock()] { return static_cast<std::uint64_t>(clock.uptimeNs()); };
    }
}

MixedAudioCapturePipeline::~MixedAudioCapturePipeline() = default;

// Each callback holds the pipeline weakly and hops to the mix queue, where the
// pipeline is locked (and possibly released), never on a source's thread.
void MixedAudioCapturePipeline::connectCallbacks() {
    micPipeline_->onSamples = micSamplesCallback(micSourceGeneration_);
    micPipeline_->onCaptureLost = micLostCallback(micSourceGeneration_);
    const std::weak_ptr<MixedAudioCapturePipeline> weak = weak_from_this();
    if (systemAudioPipeline_) {
        // No generation is attached here, unlike for the microphone: the system-audio source is
        // stopped and started in place and never exchanged for another object.
        systemAudioPipeline_->onSamples = [weak, queue = mixQueue_](PcmChunk chunk) {
            queue->async(weakBindOnce(weak, &MixedAudioCapturePipeline::handleSystemAudioSamples, std::move(chunk)));
        };
        systemAudioPipeline_->onCaptureLost = [weak, queue = mixQueue_] {
            // The nullopt tells handleCaptureLost() that there is no microphone generation to
            // compare, so a loss reported while running is acted on.
            queue->async(weakBind(weak, &MixedAudioCapturePipeline::handleCaptureLost, "system-audio", std::nullopt));
        };
    }
    // Input and output changes share one callback, since either leads to the same rebuild of both
    // sources.
    auto refresh = [weak, queue = mixQueue_] {
        queue->async(weakBind(weak, &MixedAudioCapturePipeline::requestSourceRefresh));
    };
    deviceMonitor_->onDefaultInputChanged = refresh;
    deviceMonitor_->onDefaultOutputChanged = refresh;
}

// The number is fixed when the callback is made. If a microphone was wired with 3 and has since
// been replaced, micSourceGeneration_ is 4, and a chunk still queued from the old one is dropped
// by handleMicSamples().
AudioSampleSource::SamplesCallback MixedAudioCapturePipeline::micSamplesCallback(std::uint64_t generation) {
    return [weak = weak_from_this(), queue = mixQueue_, generation](PcmChunk chunk) {
        queue->async(weakBindOnce(weak, &MixedAudioCapturePipeline::handleMicSamples, std::move(chunk), generation));
    };
}

// Stamped like the samples callback, so a retired microphone that reports its loss late does not
// cause a rebuild of its successor.
std::function<void()> MixedAudioCapturePipeline::micLostCallback(std::uint64_t generation) {
    return [weak = weak_from_this(), queue = mixQueue_, generation] {
        queue->async(weakBind(weak, &MixedAudioCapturePipeline::handleCaptureLost, "microphone", generation));
    };
}

void MixedAudioCapturePipeline::configure(int bufferSize, float micGain, float systemAudioGain) {
    mixQueue_->async(weakBind(weak_from_this(), &MixedAudioCapturePipeline::applyConfiguration, bufferSize, micGain,
                              systemAudioGain));
}

// The result only says whether there is a system-audio source; it comes back before capture has
// begun. Whether the sources really start is learned later through onCaptureStateChanged and
// onCaptureRecoveryExhausted.
bool MixedAudioCapturePipeline::start() {
    // Here, on the caller's queue, not on the audio thread at the first read.
    ResamplingSampleQueue::prepareFilter();
    mixQueue_->async(weakBind(weak_from_this(), &MixedAudioCapturePipeline::beginCapture));
    return systemAudioPipeline_ != nullptr;
}

// Synchronous, unlike start() and configure(): when it returns, endCapture() has run. Capturing a
// plain this is enough because the caller waits for the block.
void MixedAudioCapturePipeline::stop() {
    mixQueue_->sync([this] { endCapture(); });
}

// Only stores the choice. It is read in startEchoCancellation() when a capture begins, so a change
// during a run counts from the next start.
void MixedAudioCapturePipeline::setEchoCancellation(bool enabled) {
    mixQueue_->async(weakCallback(weak_from_this(), [enabled](MixedAudioCapturePipeline& self) {
        self.echoCancellation_ = enabled;
    }));
}

// Each source gets its own gain and 1.0 for the other's. The values are also kept in members
// because replaceMicPipeline() has to configure later microphones with them.
void MixedAudioCapturePipeline::applyConfiguration(int bufferSize, float micGain, float systemAudioGain) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    bufferSize_ = bufferSize;
    micGain_ = micGain;
    systemAudioGain_ = systemAudioGain;
    micPipeline_->configure(bufferSize, micGain, 1.0f);
    if (systemAudioPipeline_) systemAudioPipeline_->configure(bufferSize, 1.0f, systemAudioGain);
    // While stopped, the settings simply wait for the next start; during a run both sources are
    // restarted with them.
    if (isRunning()) restartAllSources();
}

void MixedAudioCapturePipeline::beginCapture() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (isRunning()) return;
    // Has to come before restartAllSources(): the start tasks ask isCurrentStart(), which refuses
    // while the state is stopped, and restartState() derives the reported state from it.
    transitionTo(CaptureRecoveryState::awaitingFirstStream);
    mixer_.reset();
    microphoneSilence_.reset();
    // Empty is different from MicrophoneWarning::none, so the run's first microphone chunk reports
    // its warning state even when nothing is wrong.
    microphoneWarning_.reset();
    startEchoCancellation();
    health_.reset();
    // The monitor subscribes with a server round trip, which the mix queue's
    // thread (the audio thread) must not wait for: it goes ahead of the
    // sources' start on the source start queue.
    startQueues_.runDeviceMonitorTask([monitor = deviceMonitor_] { monitor->start(); });
    restartAllSources();
    scheduleHealthCheck();
}

void MixedAudioCapturePipeline::endCapture() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (!isRunning()) return;
    // Done first, so that samples, loss reports and refresh requests still queued behind this call
    // find isRunning() false and return.
    transitionTo(CaptureRecoveryState::stopped);
    startRound_.end();
    sourceRefreshTimer_.cancel();
    healthCheckTimer_.cancel();
    ++sourceStartGeneration_;  // start tasks in flight give up at their next check
    mixer_.reset();
    finishEchoCancellation();
    health_.reset();
    // Cleared without telling onCaptureStateChanged. The next run's first state then counts as a
    // change and is reported, even if it equals the last one of this run.
    captureState_.reset();
    // In order with its start (see beginCapture); a change it still reports
    // meanwhile finds capture stopped.
    startQueues_.runDeviceMonitorTask([monitor = deviceMonitor_] { monitor->stop(); });
    // A fresh, configured microphone is put in place for the next start, and the used one is
    // handed to the start queues to be retired. The new generation also shuts out chunks the old
    // one still has on the way, even if capture starts again before they are handled.
    replaceMicPipeline();
    if (systemAudioPipeline_) systemAudioPipeline_->stop();
}

// A fresh canceller per run: its figures are the run's own.
void MixedAudioCapturePipeline::startEchoCancellation() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    // Three cases: a choice never made sets up nothing and logs nothing, false logs that
    // cancellation is off, and true tries to create a canceller.
    if (!echoCancellation_) return;
    if (!*echoCancellation_) {
        logLine("MacCompanionApp: echo cancellation off");
        return;
    }
    auto canceller = std::make_unique<MicrophoneEchoCanceller>();
    // The unusable canceller is dropped here instead of being given to the mixer, so the run has
    // none and finishEchoCancellation() will log no figures for it.
    if (!canceller->isAvailable()) {
        logLine("MacCompanionApp: echo cancellation could not be set up; the microphone passes unchanged");
        return;
    }
    logLine("MacCompanionApp: echo cancellation on");
    mixer_.setEchoCanceller(std::move(canceller));
}

void MixedAudioCapturePipeline::finishEchoCancellation() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    // The canceller is taken out of the mixer and destroyed when this function ends, so nothing it
    // has learned carries over into the next run.
    const auto canceller = mixer_.takeEchoCanceller();
    if (!canceller) return;
    const auto figures = canceller->figures();
    if (!figures) {
        logLine("MacCompanionApp: echo cancellation never engaged");
        return;
    }
    logLine("MacCompanionApp: echo cancellation figures - ERL: " + std::to_string(figures->echoReturnLossDb) +
            " dB, ERLE: " + std::to_string(figures->echoReturnLossEnhancementDb) +
            " dB, estimated delay: " + std::to_string(figures->estimatedDelayMs) + " ms");
}

// Samples

void MixedAudioCapturePipeline::handleMicSamples(const PcmChunk& chunk, std::uint64_t generation) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (!isRunning() || generation != micSourceGeneration_) return;
    // One reading of the clock serves both the mixer and the silence detector, so a chunk has the
    // same arrival time in each.
    const auto now = nowProvider_();
    mixer_.addMicrophone(chunk, now, micPipeline_->isMutedAtSource());
    noteMicrophoneWarning(chunk, now);
}

void MixedAudioCapturePipeline::noteMicrophoneWarning(const PcmChunk& chunk, std::uint64_t now) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    // The returned "changed" flag is not needed: the comparison with microphoneWarning_ below
    // finds a change from any of the three inputs, not just from the silence.
    microphoneSilence_.add(chunk, now);
    // The strongest cause wins. A muted microphone that has delivered zeros for 12 s gives (false,
    // true, true) and so muted, which is no change from before; the silence is then neither logged
    // nor reported.
    const auto warning = microphoneWarningFor(micPipeline_->isMonitorOfOutput(), micPipeline_->isMutedAtSource(),
                                              microphoneSilence_.isSilent());
    if (microphoneWarning_ == warning) return;
    // The microphone pipeline logs a muted source and an output's monitor
    // itself; only the silence is news here.
    if (warning == MicrophoneWarning::silent) {
        logLine("MacCompanionApp: microphone delivered only digital silence for 10 s");
    } else if (microphoneWarning_ == MicrophoneWarning::silent) {
        logLine("MacCompanionApp: microphone delivers sound again");
    }
    microphoneWarning_ = warning;
    if (onMicrophoneWarningChanged) onMicrophoneWarningChanged(warning);
}

void MixedAudioCapturePipeline::handleSystemAudioSamples(PcmChunk chunk) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (!isRunning()) return;
    auto output = mixer_.mixSystemAudio(std::move(chunk), nowProvider_());
    // The mixer may have nothing to send for this chunk; state and callbacks are then left as they
    // are.
    if (!output) return;
    // Capture counts as streaming once mixed audio comes out, not when a source's start()
    // succeeds. The state is announced before the chunk itself, so a listener learns of streaming
    // ahead of the first samples.
    if (output->isFirstOfRun) {
        transitionTo(CaptureRecoveryState::hasStreamed);
        setCaptureState(CompanionNativeCaptureState::streaming);
    }
    if (onSamples) onSamples(std::move(output->chunk));
}

// State and source starts

// The one writer of the recovery state: a move its table does not allow is a fault.
void MixedAudioCapturePipeline::transitionTo(CaptureRecoveryState next) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    checkLegalTransition(recovery_, next);
    recovery_ = next;
}

bool MixedAudioCapturePipeline::isRunning() const {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    return recovery_ != CaptureRecoveryState::stopped;
}

// Only changes reach the callback: several restarts in a row while recovering are reported once.
void MixedAudioCapturePipeline::setCaptureState(CompanionNativeCaptureState state) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (captureState_ == state) return;
    captureState_ = state;
    if (onCaptureStateChanged) onCaptureStateChanged(state);
}

// Tells a first start from a repair: before any audio has gone out in this run a restart still
// reads as starting, afterwards as recovering.
CompanionNativeCaptureState MixedAudioCapturePipeline::restartState() const {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    return hasStreamedSinceStart(recovery_) ? CompanionNativeCaptureState::recovering
                                            : CompanionNativeCaptureState::starting;
}

// The recovery state is not set to stopped, so isRunning() stays true: a later device change can
// still rebuild the capture, and stop() still cleans up. The exhausted callback runs on each call,
// even if the state was failed already.
void MixedAudioCapturePipeline::reportFailed() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    setCaptureState(CompanionNativeCaptureState::failed);
    if (onCaptureRecoveryExhausted) onCaptureRecoveryExhausted();
}

// A start, or new settings while running: both sources stop and start again
// in place, queued behind any earlier full start.
void MixedAudioCapturePipeline::restartAllSources() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    // Without system audio no chunk would ever drive the mixer's output, so failure is reported at
    // once and no start task is queued.
    if (!systemAudioPipeline_) {
        mixer_.dropPendingMicrophone();
        micPipeline_->stop();
        reportFailed();
        return;
    }
    restart({.microphone = RestartPlan::Microphone::restartedInPlace,
             .restartSystemAudio = true,
             .startQueue = RestartPlan::StartQueue::sourceStart});
}

// Carries out each start and recovery that has a system-audio source; the plan says which sources
// are touched. With restartSystemAudio false, that source keeps running and its side of the mixer
// is left alone.
void MixedAudioCapturePipeline::restart(const RestartPlan& plan) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    mixer_.restartMicrophone();
    if (plan.restartSystemAudio) mixer_.restartSystemAudio();
    setCaptureState(restartState());
    if (!plan.logLine.empty()) logLine(std::string(plan.logLine));
    // A new microphone, or the same one started afresh, begins a new zero run.
    microphoneSilence_.reset();
    if (plan.microphone == RestartPlan::Microphone::replaced) replaceMicPipeline();
    if (plan.microphone == RestartPlan::Microphone::restartedInPlace) micPipeline_->stop();
    if (plan.restartSystemAudio && systemAudioPipeline_) systemAudioPipeline_->stop();
    health_.noteRestart(nowProvider_());
    // Must stay last: it hands the current micPipeline_ to the start task, and
    // replaceMicPipeline() above may just have exchanged it. The sources restarted in place have
    // also been told to stop by now.
    startSources(plan);
}

// The replacement is configured and wired completely before it is installed. The generation is
// raised before the callbacks are made, so they carry the new number and those of the old
// microphone become stale.
void MixedAudioCapturePipeline::replaceMicPipeline() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    auto replacement = micPipelineFactory_();
    replacement->configure(bufferSize_, micGain_, 1.0f);
    ++micSourceGeneration_;
    replacement->onSamples = micSamplesCallback(micSourceGeneration_);
    replacement->onCaptureLost = micLostCallback(micSourceGeneration_);
    auto retired = std::exchange(micPipeline_, std::move(replacement));
    // The factory may hand back the very object in use. It is then only stopped, because it is
    // about to be started again; a different object goes to the start queues for retirement.
    if (retired == micPipeline_) {
        retired->stop();
    } else {
        startQueues_.retire(std::move(retired));
    }
}

// A start is outdated as soon as capture stops or a newer start takes a number. If start 4 is
// still in flight when a restart makes the number 5, its reports carrying 4 are ignored.
bool MixedAudioCapturePipeline::isCurrentStart(std::uint64_t generation) const {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    return isRunning() && sourceStartGeneration_ == generation;
}

void MixedAudioCapturePipeline::startSources(const RestartPlan& plan) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    const std::uint64_t generation = ++sourceStartGeneration_;
    const std::weak_ptr<MixedAudioCapturePipeline> weak = weak_from_this();
    // Asked on the mix queue, so the start thread never holds the pipeline
    // and sees any stop that came first. The one wait onto the mix queue
    // besides stop(); the mix queue never waits on a start queue.
    auto isCurrent = [weak, queue = mixQueue_, generation] {
        bool current = false;
        // Capturing current by reference works because sync() returns only after the block has
        // run. If the pipeline is already gone, the lock fails and the answer is false.
        queue->sync([&] {
            auto self = weak.lock();
            current = self && self->isCurrentStart(generation);
        });
        return current;
    };
    auto report = [weak, queue = mixQueue_, generation](StartedSource source, bool started) {
        queue->async(weakBind(weak, &MixedAudioCapturePipeline::handleSourceStarted, generation, source, started));
    };
    // Begun before any task is queued, so that an outcome finds the round set up. The argument
    // says whether this round includes a system-audio start besides the microphone's.
    startRound_.begin(plan.restartSystemAudio);
    if (plan.restartSystemAudio) {
        // The task holds the source itself and the pipeline only weakly, so a slow start does not
        // keep the pipeline alive.
        startQueues_.runSystemAudioStart(plan.startQueue, [isCurrent, report, systemAudio = systemAudioPipeline_] {
            if (!isCurrent()) return;
            report(StartedSource::systemAudio, systemAudio && systemAudio->start());
        });
    }
    // The microphone is captured by value: if it is replaced during a slow start, this task goes
    // on with the object it was given, and the old generation makes its report count for nothing.
    startQueues_.runMicrophoneStart(plan.startQueue, *micPipeline_, [isCurrent, report, mic = micPipeline_] {
        if (!isCurrent()) return;
        report(StartedSource::microphone, mic->start());
    });
}

void MixedAudioCapturePipeline::handleSourceStarted(std::uint64_t generation, StartedSource source, bool started) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (!isCurrentStart(generation)) return;
    // Only failures lead to action here; a successful start stays unannounced until mixed audio
    // flows. The two sources report separately and may do so in either order, which is why the
    // round keeps track of them.
    switch (startRound_.noteOutcome(source, started)) {
        case SourceStartRoundProgress::Failure::none: return;
        case SourceStartRoundProgress::Failure::microphone:
            // The system-audio source is not stopped in this case, unlike the microphone in the
            // case below.
            return handleStartFailure(generation, StartedSource::microphone);
        case SourceStartRoundProgress::Failure::systemAudio:
            // Without system audio there is nothing to mix the microphone
            // into: it does not stay open.
            mixer_.dropPendingMicrophone();
            micPipeline_->stop();
            return handleStartFailure(generation, StartedSource::systemAudio);
    }
}

void MixedAudioCapturePipeline::handleStartFailure(std::uint64_t generation, StartedSource failed) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (!isCurrentStart(generation)) return;
    logLine(std::string("MacCompanionApp: failed to restart ") +
            (failed == StartedSource::microphone ? "microphone" : "system-audio") + " capture after retries");
    // An audio server that is restarting may take longer than one round of
    // start attempts; after a lost stream the rebuild is tried again, within
    // the recovery budget, before the capture counts as failed.
    if (isRebuildingAfterLoss(recovery_) && health_.retryRebuildAfterStartFailure()) {
        // Goes through the debounce timer instead of restarting directly, so the retry comes after
        // a pause and merges with any device change arriving meanwhile.
        requestSourceRefresh();
        return;
    }
    // Leaves the rebuilding state now that no retry follows, but keeps the knowledge of whether
    // audio has flowed in this run, on which restartState() depends.
    transitionTo(hasStreamedSinceStart(recovery_) ? CaptureRecoveryState::hasStreamed
                                                  : CaptureRecoveryState::awaitingFirstStream);
    reportFailed();
}

// Health checks and recovery

void MixedAudioCapturePipeline::scheduleHealthCheck() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    // Each start is good for one check; runHealthCheck() schedules the next one itself whenever
    // checking should go on.
    healthCheckTimer_.start(mixQueue_, CaptureHealth::healthCheckInterval,
                            weakBind(weak_from_this(), &MixedAudioCapturePipeline::runHealthCheck));
}

void MixedAudioCapturePipeline::runHealthCheck() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (!isRunning()) return;
    const std::uint64_t now = nowProvider_();
    using Action = CaptureHealth::Check::Action;
    // The ages are taken against the same now that is passed to the check, so both sources are
    // judged at one moment.
    const auto check = health_.check(now, mixer_.microphoneAge(now), mixer_.systemAudioAge(now));
    switch (check.action) {
        case Action::settling:
        case Action::healthy: return scheduleHealthCheck();
        case Action::exhausted:
            logLine("MacCompanionApp: capture health check failed after " +
                    std::to_string(CaptureHealth::maxRecoveryAttempts) + " recovery attempts");
            // No further check is scheduled, so checking rests until a source refresh, for
            // instance after a device change, or a new run schedules it again.
            return reportFailed();
        case Action::replaceMicrophone:
        case Action::rebuildAll: break;
    }
    logLine(std::string("MacCompanionApp: missing ") +
            missingSourcesText(check.microphoneMissing, check.systemAudioMissing) +
            " samples; attempting capture recovery " + std::to_string(check.attempt) + "/" +
            std::to_string(CaptureHealth::maxRecoveryAttempts));
    // If only the microphone has to be replaced, system audio keeps running and goes on driving
    // the output during the repair.
    if (check.action == Action::replaceMicrophone) {
        restart({.microphone = RestartPlan::Microphone::replaced,
                 .restartSystemAudio = false,
                 .logLine = kReplacingStalledMicrophone});
    } else {
        restart({.microphone = RestartPlan::Microphone::replaced, .restartSystemAudio = true});
    }
    scheduleHealthCheck();
}

void MixedAudioCapturePipeline::handleCaptureLost(const char* source, std::optional<std::uint64_t> micGeneration) {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    // An engaged micGeneration marks a microphone loss, which counts only if it comes from the
    // microphone now in use.
    if (!isRunning() || (micGeneration && *micGeneration != micSourceGeneration_)) return;
    // A stream that died (the audio server restarted, a device went away)
    // will not deliver again: rebuild capture as after a device change
    // instead of waiting for the health check to find it silent.
    logLine(std::string("MacCompanionApp: ") + source + " capture stream lost; restarting capture");
    // The two rebuilding states record whether audio had already flowed, because a failed start is
    // retried only under the condition checked in handleStartFailure().
    transitionTo(hasStreamedSinceStart(recovery_) ? CaptureRecoveryState::rebuildingAfterLoss
                                                  : CaptureRecoveryState::rebuildingBeforeFirstStream);
    // Losing both streams at once, as when the audio server restarts, gives two calls here, but
    // the debounce lets them end in a single rebuild.
    requestSourceRefresh();
}

void MixedAudioCapturePipeline::requestSourceRefresh() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    if (!isRunning()) return;
    // The request is noted in health_ as well as in the timer; runSourceRefresh() acts only if it
    // still finds it there.
    health_.requestRebuild();
    // A burst of device changes leads to one refresh after the last of them.
    sourceRefreshTimer_.start(mixQueue_, CaptureHealth::sourceRefreshDebounce,
                              weakBind(weak_from_this(), &MixedAudioCapturePipeline::runSourceRefresh));
}

void MixedAudioCapturePipeline::runSourceRefresh() {
    KESTOVA_DCHECK_ON_QUEUE(mixQueue_);
    // Taken before the running check, so the request is used up even when capture has stopped and
    // cannot trigger a rebuild in a later run.
    const bool requested = health_.takeRequestedRebuild();
    if (!isRunning() || !requested) return;
    restart({.microphone = RestartPlan::Microphone::replaced, .restartSystemAudio = true, .logLine = kDeviceChanged});
    // Also brings the health checks back if they had ended after the recovery attempts ran out.
    scheduleHealthCheck();
}

}  // namespace kestova
