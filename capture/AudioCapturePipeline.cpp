/*
 * Carries microphone audio from opening the default source to handing finished chunks to
 * onSamples. start() runs attempt() on the lifecycle queue until a stream is installed in stream_
 * or lifecycle_ gives up. The stream's handler posts copied blocks to process(), which updates the
 * mute state, resamples, applies the gain and delivers. Each start's generation number travels
 * with its blocks and is compared again at every stage, so leftovers of an ended recording drop
 * out. stop(), failed attempts and new attempts share tearDown() to release the stream and the
 * converter.
 */
#include "capture/AudioCapturePipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/AudioSampleConversion.h"
#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

namespace {

// How long a Bluetooth input may take to settle in its hands-free format.
constexpr std::chrono::milliseconds kBluetoothSettleTimeout{2000};
// Between two looks at a settling Bluetooth input.
constexpr std::chrono::milliseconds kBluetoothSettlePoll{100};
// An input at 16000 or 24000 Hz counts as settled; one still reporting 44100 or 48000 Hz does not.
constexpr double kHandsFreeMaximumRate = 24000;
// While a source delivers only silence, how often the server is asked whether
// it is muted (a muted source's zeros are expected, a live one's are not).
constexpr std::chrono::seconds kMuteCheckInterval{1};

// Infinity would pass the comparison alone, so finiteness is tested as well.
bool isPositiveFinite(double value) { return std::isfinite(value) && value > 0; }

std::string describe(const AudioFormat& format) {
    return "sampleRate: " + formatAudioRate(format.sampleRate) + ", channels: " + std::to_string(format.channels);
}

}  // namespace

// The constructor is private, which rules out std::make_shared. Shared ownership is required:
// queued work reaches the pipeline through weak_from_this().
std::shared_ptr<AudioCapturePipeline> AudioCapturePipeline::make(Scheduler& scheduler,
                                                                 std::shared_ptr<AudioPlatform> platform) {
    return std::shared_ptr<AudioCapturePipeline>(new AudioCapturePipeline(scheduler, std::move(platform)));
}

AudioCapturePipeline::AudioCapturePipeline(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform)
    : scheduler_(scheduler),
      platform_(std::move(platform)),
      lifecycleQueue_(scheduler.makeSerialQueue("MacCompanionApp.AudioCapturePipeline.Lifecycle")),
      processingQueue_(scheduler.makeAudioStrand("MacCompanionApp.AudioCapturePipeline")) {}

AudioCapturePipeline::~AudioCapturePipeline() {
    // tearDown() is not used here because weak_from_this() has already expired in a destructor.
    lifecycle_.stop();
    // The stream goes first (member order), so no handler runs afterwards.
}

// The system-audio gain has no use here. process() reads the microphone gain for each block, so a
// change takes effect without a restart. The stream's block size comes from kTapBlockFrames, not
// from bufferSize.
void AudioCapturePipeline::configure(int bufferSize, float micGain, float) {
    bufferSize_.store(bufferSize);
    micGain_.store(micGain);
}

bool AudioCapturePipeline::start() {
    // Capturing this is enough because the caller waits for the result.
    return lifecycleQueue_->syncResult([this] { return startOnLifecycleQueue(); });
}

void AudioCapturePipeline::stop() {
    // The generation must end before the stream is taken. An attempt that installs its stream
    // after tearDown() then fails its last isCurrent() check and removes the stream itself. In the
    // reverse order it could install the stream between the two calls, pass that check and leave
    // it running after stop().
    lifecycle_.stop();
    tearDown();
}

bool AudioCapturePipeline::startOnLifecycleQueue() {
    KESTOVA_DCHECK_ON_QUEUE(lifecycleQueue_);
    return lifecycle_.start(
        scheduler_.clock(), [this](std::uint64_t generation) { return attempt(generation); },
        [this] { tearDown(); });
}

// One try at opening the microphone. It answers started with the stream installed, retry after a
// failure that may pass, or abandoned once the generation has ended; the last two leave no stream
// behind.
AudioCapturePipeline::AttemptOutcome AudioCapturePipeline::attempt(std::uint64_t generation) {
    KESTOVA_DCHECK_ON_QUEUE(lifecycleQueue_);
    tearDown();
    if (!isCurrent(generation)) return AttemptOutcome::abandoned;

    waitForBluetoothSettle(generation);
    // The wait can last two seconds, time enough for a stop() to arrive.
    if (!isCurrent(generation)) {
        tearDown();
        return AttemptOutcome::abandoned;
    }

    // Asked afresh after the wait, since both the default device and its format may have changed
    // meanwhile.
    auto source = platform_->defaultSource();
    if (!source) {
        logLine("MacCompanionApp: failed to start audio engine: " + source.error().message);
        tearDown();
        return AttemptOutcome::retry;
    }
    const AudioFormat format = source->format;
    if (!isPositiveFinite(format.sampleRate) || format.channels == 0) {
        logLine("MacCompanionApp: rejecting transient microphone input format - " + describe(format));
        tearDown();
        return AttemptOutcome::retry;
    }
    logLine("MacCompanionApp: input format - " + describe(format));
    // Both flags are stored before the stream starts, so they already describe this device when
    // its first block arrives.
    sourceMuted_.store(source->muted);
    sourceIsMonitor_.store(source->isMonitor);
    if (source->isMonitor) {
        logLine("MacCompanionApp: the default input " + source->name +
                " is the monitor of an output; no microphone is recorded");
    }
    if (source->muted) logLine("MacCompanionApp: microphone is muted at its source; it joins the stream when unmuted");

    if (sampleRate_ <= 0 || channels_ <= 0) {
        logLine("MacCompanionApp: failed to create target audio format");
        tearDown();
        return AttemptOutcome::retry;
    }

    auto stream = platform_->createRecordStream(source->name, format, kTapBlockFrames);
    if (!stream) {
        logLine("MacCompanionApp: installTap raised " + stream.error().message);
        tearDown();
        return AttemptOutcome::retry;
    }

    // The failure callback holds the shared generation counter and a copy of onCaptureLost, not
    // the pipeline. onCaptureLost must therefore be set before start(), and an error from a stream
    // whose generation has ended is logged but not reported as a loss.
    auto started = (*stream)->start(makeTapBlock(generation), [active = lifecycle_.activeGeneration(), generation,
                                                               lost = onCaptureLost](const AudioPlatformError& error) {
        logLine("MacCompanionApp: microphone capture stream failed: " + error.message);
        if (active->load() == generation && lost) lost();
    });
    if (!started) {
        logLine("MacCompanionApp: failed to start audio engine: " + started.error().message);
        tearDown();
        return AttemptOutcome::retry;
    }
    {
        // A stop from now on takes it; one that came first is seen below.
        std::lock_guard lock(streamLock_);
        stream_ = std::move(*stream);
    }

    if (isCurrent(generation)) {
        logLine("MacCompanionApp: audio engine started (microphone input)");
        return AttemptOutcome::started;
    }
    tearDown();
    return AttemptOutcome::abandoned;
}

void AudioCapturePipeline::waitForBluetoothSettle(std::uint64_t generation) {
    KESTOVA_DCHECK_ON_QUEUE(lifecycleQueue_);
    auto source = platform_->defaultSource();
    // A failed query also ends the wait; attempt() asks again and handles the error there.
    if (!source || !source->isBluetooth) return;

    Clock& clock = scheduler_.clock();
    const std::int64_t deadline = clock.uptimeNs() + std::chrono::nanoseconds(kBluetoothSettleTimeout).count();
    std::optional<double> lastLoggedRate;
    auto currentFormat = [&] {
        auto current = platform_->defaultSource();
        return current ? current->format : AudioFormat{};
    };
    while (clock.uptimeNs() < deadline) {
        if (!isCurrent(generation)) return;
        const AudioFormat format = currentFormat();
        if (isPositiveFinite(format.sampleRate) && format.sampleRate <= kHandsFreeMaximumRate && format.channels != 0) {
            logLine("MacCompanionApp: bluetooth microphone settled - " + describe(format));
            return;
        }
        // Logs once per change of rate: an input that stays at 48000 Hz gives one line, not one
        // for each of about twenty polls.
        if (!lastLoggedRate || *lastLoggedRate != format.sampleRate) {
            logLine("MacCompanionApp: waiting for bluetooth microphone HFP settle - " + describe(format));
            lastLoggedRate = format.sampleRate;
        }
        // The sleep occupies the lifecycle queue, and a stop() is noticed only after it, up to 100
        // ms later.
        clock.sleepFor(kBluetoothSettlePoll);
    }
    // A timeout is not a failure: attempt() goes on with whatever valid format the source then
    // reports.
    logLine("MacCompanionApp: bluetooth microphone HFP settle timed out after 2000ms - " + describe(currentFormat()));
}

void AudioCapturePipeline::tearDown() {
    // The cached converter belongs to the processing queue; clearing it there
    // keeps it ahead of any block of the next stream.
    processingQueue_->async(weakBind(weak_from_this(), &AudioCapturePipeline::resetConverter));
    std::unique_ptr<AudioRecordStream> stream;
    {
        std::lock_guard lock(streamLock_);
        // Of two concurrent calls only one gets the stream; the other moves out a null pointer.
        // Destruction happens below, outside the lock, so it cannot hold up another thread that
        // needs streamLock_.
        stream = std::move(stream_);
    }
    stream.reset();
}

// Dropping the converter also drops its filter state, so the tail of one recording cannot run into
// the next.
void AudioCapturePipeline::resetConverter() {
    KESTOVA_DCHECK_ON_QUEUE(processingQueue_);
    converter_.reset();
    converterInputFormat_.reset();
}

AudioBlockHandler AudioCapturePipeline::makeTapBlock(std::uint64_t generation) {
    // Runs on the audio thread: check, copy, hand off. No lock, no pipeline
    // reference held (the pipeline must never be released on this thread).
    return [active = lifecycle_.activeGeneration(), queue = processingQueue_, weak = weak_from_this(), generation](
               const float* interleaved, std::size_t frames, const AudioFormat& format) {
        if (active->load() != generation || frames == 0 || format.channels == 0) return;
        // process() runs later and needs samples of its own; 2048 stereo frames make 4096 floats.
        CapturedBlock block{format, frames, std::vector<float>(interleaved, interleaved + frames * format.channels)};
        queue->async(weakBind(weak, &AudioCapturePipeline::process, std::move(block), generation));
    };
}

void AudioCapturePipeline::noteSourceMute(const CapturedBlock& block) {
    KESTOVA_DCHECK_ON_QUEUE(processingQueue_);
    // Only exact zeros count as silence, so a single faint sample proves the source live.
    const bool silent = std::all_of(block.samples.begin(), block.samples.end(), [](float s) { return s == 0.0f; });
    if (!silent) {
        // A muted source records nothing but zeros: sound means it is live.
        sourceMuted_.store(false);
        // Forgetting the last check lets the next silent block ask at once instead of waiting out
        // the interval.
        lastMuteCheckNs_.reset();
        return;
    }
    const std::int64_t now = scheduler_.clock().uptimeNs();
    // At 48 kHz a 2048-frame block lasts about 43 ms, so some 23 silent blocks pass for each
    // question to the server.
    if (lastMuteCheckNs_ && now - *lastMuteCheckNs_ < std::chrono::nanoseconds(kMuteCheckInterval).count()) return;
    lastMuteCheckNs_ = now;
    // A server round trip: not on the audio thread, which serves it.
    lifecycleQueue_->async(weakBind(weak_from_this(), &AudioCapturePipeline::refreshSourceMute));
}

void AudioCapturePipeline::refreshSourceMute() {
    KESTOVA_DCHECK_ON_QUEUE(lifecycleQueue_);
    auto source = platform_->defaultSource();
    // Without an answer the last known mute state stands.
    if (!source) return;
    // The exchange reads and replaces the flag in one step, because noteSourceMute() may clear it
    // from the processing queue at the same moment. The line is logged only on the change to
    // muted.
    const bool wasMuted = sourceMuted_.exchange(source->muted);
    if (source->muted && !wasMuted) {
        logLine("MacCompanionApp: microphone is muted at its source; it joins the stream when unmuted");
    }
}

void AudioCapturePipeline::process(const CapturedBlock& block, std::uint64_t generation) {
    KESTOVA_DCHECK_ON_QUEUE(processingQueue_);
    if (!isCurrent(generation)) return;
    // Done before conversion, so a block with sound clears the mute flag before its own chunk is
    // delivered.
    noteSourceMute(block);
    // The converter is kept while the format stays the same, since its filter runs on across
    // blocks. After a failed creation it is null, so the next block tries again.
    if (!converter_ || converterInputFormat_ != block.format) {
        converter_ = AudioResampler::make(block.format.sampleRate, static_cast<double>(sampleRate_));
        if (converter_) {
            converterInputFormat_ = block.format;
        } else {
            converterInputFormat_.reset();
        }
    }
    if (!converter_) {
        logLine("MacCompanionApp: failed to create audio converter for microphone buffer format - " +
                describe(block.format));
        return;
    }
    if (!isPositiveFinite(block.format.sampleRate)) {
        logLine("MacCompanionApp: dropping microphone buffer with invalid sample rate: " +
                formatAudioRate(block.format.sampleRate));
        return;
    }
    std::span<const float> converted;
    // converted views the converter's own buffer and must be packed before the next convert().
    // From 48000 to 16000 Hz, 2048 frames give about 683 samples.
    if (auto error = converter_->convert(block.samples.data(), block.frames, block.format.channels, converted)) {
        logLine("MacCompanionApp: audio convert error: " + *error);
        return;
    }
    // The filter may hold back everything at first; consumers are promised chunks that are never
    // empty.
    if (converted.empty()) return;
    // Rounded, the gain applied and packed in one pass into the chunk that
    // travels on, handed over whole.
    PcmChunk chunk = makePcmChunk(converted, micGain_.load());
    // Checked again because a stop() may have ended the generation while the block was being
    // converted.
    if (isCurrent(generation) && onSamples) onSamples(std::move(chunk));
}

}  // namespace kestova
