#include "capture/SystemAudioCapturePipeline.h"

#include <algorithm>
#include <cmath>

#include "capture/AudioSampleConversion.h"
#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

namespace {

// A record stream is handed over only once the server reports it READY, with
// its actual rate: it delivers from its first fragment on, so a start (and
// every restart after a device change or a server that came back) goes
// straight on to capture, without a settle pause.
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
      processingQueue_(scheduler.makeAudioStrand("MacCompanionApp.SystemAudioCapturePipeline")) {}

SystemAudioCapturePipeline::~SystemAudioCapturePipeline() {
    lifecycle_.stop();
    // The owner stops capture before letting go; the stream is disconnected
    // here all the same, so its handler can never outlive the pipeline.
    std::lock_guard lock(resourceLock_);
    stream_.reset();
}

void SystemAudioCapturePipeline::configure(int bufferSize, float, float systemAudioGain) {
    bufferSize_.store(bufferSize);
    systemAudioGain_->store(systemAudioGain);
}

bool SystemAudioCapturePipeline::start() {
    return lifecycle_.start(
        scheduler_.clock(), [this](std::uint64_t generation) { return attempt(generation); }, [this] { tearDown(); });
}

void SystemAudioCapturePipeline::stop() {
    if (lifecycle_.stop()) tearDown();
}

CaptureLifecycle::AttemptOutcome SystemAudioCapturePipeline::attempt(std::uint64_t generation) {
    using Outcome = CaptureLifecycle::AttemptOutcome;
    tearDown();
    if (!isCurrent(generation)) return Outcome::abandoned;

    // The tap: the default sink's monitor source.
    auto monitor = platform_->defaultSinkMonitor();
    if (!monitor) {
        logLine("MacCompanionApp: failed to create process tap: " + std::to_string(monitor.error().code));
        return Outcome::retry;
    }
    const AudioFormat tapFormat = monitor->format;
    logLine("MacCompanionApp: tap format - sampleRate: " + formatAudioRate(tapFormat.sampleRate) +
            ", channels: " + std::to_string(std::max<std::uint32_t>(tapFormat.channels, 1)) +
            ", formatFlags: " + std::to_string(monitor->formatCode));
    if (!isPositiveFinite(tapFormat.sampleRate)) {
        logLine("MacCompanionApp: rejecting transient system audio tap format with invalid sample rate: " +
                formatAudioRate(tapFormat.sampleRate));
        tearDown();
        return Outcome::retry;
    }

    // The device: a record stream on the monitor, connected but paused.
    const AudioFormat streamFormat{tapFormat.sampleRate, std::max<std::uint32_t>(tapFormat.channels, 1)};
    // Kept here until it has started: the blocking calls on it run without
    // the lock, so a stop on the audio thread never waits for them.
    auto created = platform_->createRecordStream(monitor->name, streamFormat, kCycleFrames);
    if (!created) {
        logLine("MacCompanionApp: failed to create aggregate device: " + std::to_string(created.error().code));
        tearDown();
        return Outcome::retry;
    }
    std::unique_ptr<AudioRecordStream> stream = std::move(*created);
    if (!isCurrent(generation)) {
        tearDown();
        return Outcome::abandoned;
    }

    double nominalRate = stream->format().sampleRate;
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
    processingQueue_->async(weakBind(weak_from_this(), &SystemAudioCapturePipeline::installConverter, effectiveRate));

    auto started = stream->start(makeCycleHandler(), [active = activeGeneration_, lost = onCaptureLost](
                                                         const AudioPlatformError& error) {
        logLine("MacCompanionApp: system audio capture stream failed: " + error.message);
        if (active->load() != 0 && lost) lost();
    });
    if (!started) {
        logLine("MacCompanionApp: failed to start aggregate device: " + std::to_string(started.error().code));
        tearDown();
        return Outcome::retry;
    }
    {
        // A stop from now on takes it; one that came first is seen below.
        std::lock_guard lock(resourceLock_);
        stream_ = std::move(stream);
    }

    if (isCurrent(generation)) {
        logLine("MacCompanionApp: system audio tap started");
        return Outcome::started;
    }
    tearDown();
    return Outcome::abandoned;
}

void SystemAudioCapturePipeline::tearDown() {
    std::unique_ptr<AudioRecordStream> stream;
    {
        std::lock_guard lock(resourceLock_);
        stream = std::move(stream_);
    }
    stream.reset();
}

AudioBlockHandler SystemAudioCapturePipeline::makeCycleHandler() {
    // Runs on the audio thread: fold, gain and hand off; no lock, no
    // conversion, no pipeline reference held.
    return [active = activeGeneration_, gain = systemAudioGain_, queue = processingQueue_, weak = weak_from_this()](
               const float* interleaved, std::size_t frames, const AudioFormat& format) {
        if (active->load() == 0 || frames == 0 || format.channels == 0) return;
        std::vector<float> mono(frames);
        foldToMono(interleaved, frames, format.channels, gain->load(), mono.data());
        queue->async(weakBindOnce(weak, &SystemAudioCapturePipeline::process, std::move(mono), format.sampleRate));
    };
}

void SystemAudioCapturePipeline::installConverter(double inputRate) {
    KESTOVA_DCHECK_ON_QUEUE(processingQueue_);
    auto converter = AudioResampler::make(inputRate, static_cast<double>(sampleRate_));
    if (converter) converter_ = std::move(converter);
}

void SystemAudioCapturePipeline::process(std::vector<float> mono, double rate) {
    KESTOVA_DCHECK_ON_QUEUE(processingQueue_);
    if (activeGeneration_->load() == 0 || !converter_) return;
    if (converter_->inputRate() != rate) return;
    std::span<const float> converted;
    if (auto error = converter_->convert(mono.data(), mono.size(), 1, converted)) {
        logLine("MacCompanionApp: system audio convert error: " + *error);
        return;
    }
    if (converted.empty()) return;
    // Rounded straight into the chunk that travels on, handed over whole.
    if (activeGeneration_->load() != 0 && onSamples) onSamples(makePcmChunk(converted));
}

}  // namespace kestova
