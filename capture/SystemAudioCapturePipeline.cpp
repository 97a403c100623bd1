#include "capture/SystemAudioCapturePipeline.h"

#include <algorithm>
#include <cmath>

#include "capture/AudioSampleConversion.h"
#include "capture/CaptureStartPause.h"
#include "core/Log.h"

namespace kestova {

namespace {

constexpr std::chrono::milliseconds kRetryPause{900};
// A record stream reports its actual rate as soon as it is connected, so
// nothing needs seconds to settle here; the short wait only gives a sink that
// just became the default a moment to start delivering. Every restart (a
// device change, an audio server that came back) pays it once.
constexpr std::chrono::milliseconds kDeviceSettleWait{200};
constexpr double kFallbackRate = 48000;

bool isPositiveFinite(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

std::shared_ptr<SystemAudioCapturePipeline> SystemAudioCapturePipeline::make(Scheduler& scheduler,
                                                                             std::shared_ptr<AudioPlatform> platform) {
    return std::shared_ptr<SystemAudioCapturePipeline>(new SystemAudioCapturePipeline(scheduler, std::move(platform)));
}

SystemAudioCapturePipeline::SystemAudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform)
    : scheduler_(scheduler),
      platform_(std::move(platform)),
      processingQueue_(scheduler.makeSerialQueue("MacCompanionApp.SystemAudioCapturePipeline")) {}

SystemAudioCapturePipeline::~SystemAudioCapturePipeline() {
    running_->store(false);
    // The owner stops capture before letting go; the stream is disconnected
    // here all the same, so its handler can never outlive the pipeline.
    std::lock_guard lock(resourceLock_);
    stream_.reset();
}

void SystemAudioCapturePipeline::configure(int bufferSize, float micGain, float loopbackGain) {
    bufferSize_.store(bufferSize);
    micGain_.store(micGain);
    loopbackGain_->store(loopbackGain);
}

bool SystemAudioCapturePipeline::isCurrent(std::uint64_t generation) {
    std::lock_guard lock(stateLock_);
    return isRunning_ && lifecycleGeneration_ == generation;
}

bool SystemAudioCapturePipeline::start() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        if (isRunning_) return true;
        isRunning_ = true;
        running_->store(true);
        generation = ++lifecycleGeneration_;
    }
    if (runAttempts(generation)) {
        if (isCurrent(generation)) return true;
        tearDown();
        return false;
    }
    bool wasCurrent = false;
    {
        std::lock_guard lock(stateLock_);
        wasCurrent = isRunning_ && lifecycleGeneration_ == generation;
        if (wasCurrent) {
            isRunning_ = false;
            running_->store(false);
        }
    }
    if (wasCurrent) {
        tearDown();
        logLine("MacCompanionApp: system audio capture start failed after retries");
    }
    return false;
}

void SystemAudioCapturePipeline::stop() {
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_) return;
        ++lifecycleGeneration_;
        isRunning_ = false;
        running_->store(false);
    }
    tearDown();
}

bool SystemAudioCapturePipeline::runAttempts(std::uint64_t generation) {
    for (int attemptNumber = 1; attemptNumber <= kMaximumAttempts; ++attemptNumber) {
        if (!isCurrent(generation)) return false;
        if (attempt(generation)) {
            if (attemptNumber >= 2) {
                logLine("MacCompanionApp: system audio capture start recovered on retry " + std::to_string(attemptNumber));
            }
            return true;
        }
        if (attemptNumber < kMaximumAttempts && isCurrent(generation)) {
            pauseWhile(scheduler_.clock(), kRetryPause, [&] { return isCurrent(generation); });
        }
    }
    return false;
}

bool SystemAudioCapturePipeline::attempt(std::uint64_t generation) {
    tearDown();
    if (!isCurrent(generation)) return false;

    // The tap: the default sink's monitor source.
    auto monitor = platform_->defaultSinkMonitor();
    if (!monitor) {
        logLine("MacCompanionApp: failed to create process tap: " + std::to_string(monitor.error().code));
        return false;
    }
    {
        std::lock_guard lock(resourceLock_);
        monitorName_ = monitor->name;
    }
    const AudioFormat tapFormat = monitor->format;
    logLine("MacCompanionApp: tap format - sampleRate: " + formatAudioRate(tapFormat.sampleRate) +
            ", channels: " + std::to_string(std::max<std::uint32_t>(tapFormat.channels, 1)) +
            ", formatFlags: " + std::to_string(monitor->formatCode));
    if (!isPositiveFinite(tapFormat.sampleRate)) {
        logLine("MacCompanionApp: rejecting transient system audio tap format with invalid sample rate: " +
                formatAudioRate(tapFormat.sampleRate));
        tearDown();
        return false;
    }

    // The device: a record stream on the monitor, connected but paused.
    const AudioFormat streamFormat{tapFormat.sampleRate, std::max<std::uint32_t>(tapFormat.channels, 1)};
    auto stream = platform_->createRecordStream(monitor->name, streamFormat, kCycleFrames);
    if (!stream) {
        logLine("MacCompanionApp: failed to create aggregate device: " + std::to_string(stream.error().code));
        tearDown();
        return false;
    }
    {
        std::lock_guard lock(resourceLock_);
        stream_ = std::move(*stream);
    }
    if (!isCurrent(generation)) {
        tearDown();
        return false;
    }

    pauseWhile(scheduler_.clock(), kDeviceSettleWait, [&] { return isCurrent(generation); });
    if (!isCurrent(generation)) {
        tearDown();
        return false;
    }

    std::unique_lock resources(resourceLock_);
    if (!stream_) {
        resources.unlock();
        tearDown();
        return false;
    }
    double nominalRate = stream_->format().sampleRate;
    if (!isPositiveFinite(nominalRate)) {
        logLine("MacCompanionApp: failed to read aggregate nominal sample rate");
        nominalRate = 0;
    }
    const double effectiveRate = isPositiveFinite(nominalRate)          ? nominalRate
                                 : isPositiveFinite(tapFormat.sampleRate) ? tapFormat.sampleRate
                                                                          : kFallbackRate;
    logLine("MacCompanionApp: aggregate nominal rate - sampleRate: " + formatAudioRate(effectiveRate) +
            ", tapSampleRate: " + formatAudioRate(tapFormat.sampleRate));

    // The converter belongs to the processing queue; it is in place before
    // the first cycle of the new stream gets there.
    processingQueue_->async([weak = weak_from_this(), effectiveRate, targetRate = sampleRate_] {
        if (auto self = weak.lock()) {
            auto converter = AudioResampler::make(effectiveRate, static_cast<double>(targetRate));
            if (converter) self->converter_ = std::move(converter);
        }
    });

    auto started = stream_->start(makeCycleHandler(), [running = running_, lost = onCaptureLost](
                                                          const AudioPlatformError& error) {
        logLine("MacCompanionApp: system audio capture stream failed: " + error.message);
        if (running->load() && lost) lost();
    });
    resources.unlock();
    if (!started) {
        logLine("MacCompanionApp: failed to start aggregate device: " + std::to_string(started.error().code));
        tearDown();
        return false;
    }

    if (isCurrent(generation)) {
        logLine("MacCompanionApp: system audio tap started");
        return true;
    }
    tearDown();
    return false;
}

void SystemAudioCapturePipeline::tearDown() {
    std::unique_ptr<AudioRecordStream> stream;
    {
        std::lock_guard lock(resourceLock_);
        stream = std::move(stream_);
        monitorName_.reset();
    }
    stream.reset();
}

AudioBlockHandler SystemAudioCapturePipeline::makeCycleHandler() {
    // Runs on the audio thread: fold, gain and hand off; no lock, no
    // conversion, no pipeline reference held.
    return [running = running_, gain = loopbackGain_, queue = processingQueue_, weak = weak_from_this()](
               const float* interleaved, std::size_t frames, const AudioFormat& format) {
        if (!running->load() || frames == 0 || format.channels == 0) return;
        std::vector<float> mono(frames);
        foldToMono(interleaved, frames, format.channels, gain->load(), mono.data());
        queue->async([weak, mono = std::move(mono), rate = format.sampleRate] {
            if (auto self = weak.lock()) self->process(mono, rate);
        });
    };
}

void SystemAudioCapturePipeline::process(const std::vector<float>& mono, double rate) {
    if (!running_->load() || !converter_) return;
    if (converter_->inputRate() != rate) return;
    if (auto error = converter_->process(mono.data(), mono.size(), 1, converted_)) {
        logLine("MacCompanionApp: system audio convert error: " + *error);
        return;
    }
    if (converted_.empty()) return;
    PcmChunk chunk = makePcmChunk(converted_);
    if (running_->load() && onSamples) onSamples(chunk);
}

}  // namespace kestova
