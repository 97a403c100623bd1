#include "capture/MicrophoneEchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kestova {

namespace {

// The engine's figure for "not measured yet".
constexpr int kUnmeasuredLevel = -100;
// Where the reference is held back to: the echo this far behind it, well
// within the engine's own delay search.
constexpr std::size_t kEngineLagFrames = 6;
// A finding this close to the current hold changes nothing.
constexpr std::size_t kHoldToleranceFrames = 3;
// The engine runs from the session's start for as long as the finder takes
// to give its first verdicts (an echo usually starts with the session), then
// only while the finder hears the echo.
constexpr std::uint64_t kSessionStartFrames = 250;
// How much of the past the engine hears when it starts: 1 s, and the frames
// it hears beside each new one until it has caught up with the present.
constexpr std::size_t kWarmUpFrames = 100;
constexpr std::size_t kCatchUpFramesPerFrame = 4;
// A held-back reference this quiet (about -78 dBFS RMS) leaves no echo above
// the microphone's own noise.
constexpr double kSilentLevel = 4;
// After this long a silent reference leaves nothing to cancel: the residual
// delay behind the held-back reference, the room's tail and the engine's
// filter.
constexpr std::size_t kEchoTailFrames = 50;
// What the engine hears of a silence when the speaker plays again: more than
// its filter spans, so that it forgets what came before.
constexpr std::size_t kSilenceFlushFrames = 20;

static_assert(MicrophoneEchoCanceller::kEngineLatencySamples < MicrophoneEchoCanceller::kFrameSamples);

double rmsLevel(const std::int16_t* frame) {
    double sum = 0;
    for (std::size_t index = 0; index < MicrophoneEchoCanceller::kFrameSamples; ++index) {
        sum += double(frame[index]) * frame[index];
    }
    return std::sqrt(sum / static_cast<double>(MicrophoneEchoCanceller::kFrameSamples));
}

// s16le bytes to samples and back; a plain copy on a little-endian host.
void readSamples(const std::uint8_t* bytes, std::size_t count, std::int16_t* samples) {
    if (count == 0) return;  // an empty chunk's data() may be null
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(samples, bytes, 2 * count);
    } else {
        for (std::size_t index = 0; index < count; ++index) {
            samples[index] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * index]) |
                                                       static_cast<std::uint16_t>(bytes[2 * index + 1]) << 8);
        }
    }
}

void writeSamples(const std::int16_t* samples, std::size_t count, std::uint8_t* bytes) {
    if (count == 0) return;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, samples, 2 * count);
    } else {
        for (std::size_t index = 0; index < count; ++index) {
            const auto value = static_cast<std::uint16_t>(samples[index]);
            bytes[2 * index] = static_cast<std::uint8_t>(value & 0xff);
            bytes[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
}

std::int16_t toSample(float value) {
    const float scaled = std::nearbyint(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::unique_ptr<webrtc::AudioProcessing> makeEngine() {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    // The engine's experimental gain control is on unless told otherwise.
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> engine(webrtc::AudioProcessing::Create(config));
    if (!engine) return nullptr;
    const webrtc::ProcessingConfig layout{{webrtc::StreamConfig(MicrophoneEchoCanceller::kSampleRate, 1),
                                           webrtc::StreamConfig(MicrophoneEchoCanceller::kSampleRate, 1),
                                           webrtc::StreamConfig(MicrophoneEchoCanceller::kSampleRate, 1),
                                           webrtc::StreamConfig(MicrophoneEchoCanceller::kSampleRate, 1)}};
    if (engine->Initialize(layout) != webrtc::AudioProcessing::kNoError) return nullptr;
    auto* echo = engine->echo_cancellation();
    const bool configured = echo->enable_drift_compensation(false) == webrtc::AudioProcessing::kNoError &&
                            echo->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) ==
                                webrtc::AudioProcessing::kNoError &&
                            echo->enable_metrics(true) == webrtc::AudioProcessing::kNoError &&
                            echo->enable_delay_logging(true) == webrtc::AudioProcessing::kNoError &&
                            echo->Enable(true) == webrtc::AudioProcessing::kNoError &&
                            engine->noise_suppression()->Enable(false) == webrtc::AudioProcessing::kNoError &&
                            engine->gain_control()->Enable(false) == webrtc::AudioProcessing::kNoError &&
                            engine->high_pass_filter()->Enable(false) == webrtc::AudioProcessing::kNoError &&
                            engine->voice_detection()->Enable(false) == webrtc::AudioProcessing::kNoError &&
                            engine->level_estimator()->Enable(false) == webrtc::AudioProcessing::kNoError;
    return configured ? std::move(engine) : nullptr;
}

}  // namespace

MicrophoneEchoCanceller::MicrophoneEchoCanceller()
    : engine_(makeEngine()),
      output_(kFrameSamples, 0),
      micHistory_(kHistoryFrames * kFrameSamples),
      referenceHistory_(kHistoryFrames * kFrameSamples),
      referenceLevels_(kHistoryFrames) {
    output_.reserve(9 * kFrameSamples);
}

MicrophoneEchoCanceller::~MicrophoneEchoCanceller() = default;

PcmChunk MicrophoneEchoCanceller::process(const PcmChunk& microphone, const PcmChunk& reference) {
    const std::size_t samples = microphone.size() / 2;
    const std::size_t referenced = std::min(samples, reference.size() / 2);
    for (std::size_t index = 0; index < samples;) {
        const std::size_t take = std::min(samples - index, kFrameSamples - micSamples_);
        // A frame is cancelled only when its whole span has a reference.
        if (index < referenced && referencedSamples_ == micSamples_) {
            const std::size_t given = std::min(take, referenced - index);
            readSamples(reference.data() + 2 * index, given, referenceFrame_.data() + referencedSamples_);
            referencedSamples_ += given;
        }
        readSamples(microphone.data() + 2 * index, take, micFrame_.data() + micSamples_);
        micSamples_ += take;
        index += take;
        if (micSamples_ == kFrameSamples) processFrame(referencedSamples_ == kFrameSamples);
    }

    PcmChunk out(2 * samples);
    writeSamples(output_.data() + outputRead_, samples, out.data());
    outputRead_ += samples;
    if (outputRead_ >= 8 * kFrameSamples) {
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputRead_));
        outputRead_ = 0;
    }
    return out;
}

void MicrophoneEchoCanceller::holdReferenceBack(std::size_t frames) {
    // The history has the reference from that far back: held back further,
    // the engine hears the last frames again; less, it skips some.
    referenceDelayFrames_ = std::min(frames, kHistoryFrames - kWarmUpFrames - 1);
}

void MicrophoneEchoCanceller::processFrame(bool hasReference) {
    // The microphone as it came, as late as the engine's output.
    std::int16_t direct[kFrameSamples];
    constexpr std::size_t kFresh = kFrameSamples - kEngineLatencySamples;
    std::copy(directTail_.begin(), directTail_.end(), direct);
    std::copy(micFrame_.begin(), micFrame_.begin() + kFresh, direct + kEngineLatencySamples);
    std::copy(micFrame_.begin() + kFresh, micFrame_.end(), directTail_.begin());

    const bool cancelled = engine_ && hasReference && cancelFrame();
    micSamples_ = 0;
    referencedSamples_ = 0;

    if (cancelled) {
        engaged_ = engaged_ || cancelledHeardReference_;
        output_.insert(output_.end(), cancelled_.begin(), cancelled_.end());
    } else {
        output_.insert(output_.end(), direct, direct + kFrameSamples);
    }
}

bool MicrophoneEchoCanceller::cancelFrame() {
    const std::size_t slot = static_cast<std::size_t>(frames_ % kHistoryFrames) * kFrameSamples;
    std::copy(micFrame_.begin(), micFrame_.end(), micHistory_.begin() + static_cast<std::ptrdiff_t>(slot));
    std::copy(referenceFrame_.begin(), referenceFrame_.end(), referenceHistory_.begin() + static_cast<std::ptrdiff_t>(slot));
    const double referenceLevel = rmsLevel(referenceFrame_.data());
    referenceLevels_[frames_ % kHistoryFrames] = referenceLevel;
    ++frames_;

    delayFinder_.addFrame(referenceLevel, rmsLevel(micFrame_.data()));
    if (const auto lag = delayFinder_.lagFrames()) {
        const std::size_t hold = *lag > kEngineLagFrames ? *lag - kEngineLagFrames : 0;
        const std::size_t apart = hold > referenceDelayFrames_ ? hold - referenceDelayFrames_ : referenceDelayFrames_ - hold;
        if (apart >= kHoldToleranceFrames) holdReferenceBack(hold);
    }
    const bool heldBackSilent = frames_ <= referenceDelayFrames_ ||
                                referenceLevels_[(frames_ - 1 - referenceDelayFrames_) % kHistoryFrames] < kSilentLevel;
    silentReferenceFrames_ = heldBackSilent ? silentReferenceFrames_ + 1 : 0;

    // The engine's suppression would also dim the near end whenever the far
    // end talks, echo or not (a headset): it runs only while the speaker's
    // audio is known to come back.
    const bool hearsEcho = delayFinder_.hearsEcho();
    if (!hearsEcho && frames_ > kSessionStartFrames) {
        engineCaughtUp_ = false;
        return false;
    }
    const std::size_t past = engineCaughtUp_ ? kSilenceFlushFrames : kWarmUpFrames;
    engineNext_ = std::max(engineNext_, frames_ - std::min<std::uint64_t>(frames_, past));
    if (engineCaughtUp_ && silentReferenceFrames_ > kEchoTailFrames) return false;

    bool fed = true;
    // Caught up, the engine hears at once what it missed of a silence;
    // starting, it spreads the past over the next frames.
    std::size_t budget = engineCaughtUp_ ? kSilenceFlushFrames + 1 : kCatchUpFramesPerFrame + 1;
    while (engineNext_ < frames_ && budget-- > 0) {
        const std::uint64_t frame = engineNext_++;
        fed = feedEngine(frame, engineNext_ == frames_) && fed;
    }
    if (engineNext_ < frames_) return false;
    engineCaughtUp_ = true;
    return fed && hearsEcho;
}

bool MicrophoneEchoCanceller::feedEngine(std::uint64_t frame, bool isCurrent) {
    float reference[kFrameSamples];
    float microphone[kFrameSamples];
    const std::int16_t* mic = micHistory_.data() + (frame % kHistoryFrames) * kFrameSamples;
    bool referenceHeard = false;
    if (frame >= referenceDelayFrames_) {
        const std::int16_t* held = referenceHistory_.data() + ((frame - referenceDelayFrames_) % kHistoryFrames) * kFrameSamples;
        for (std::size_t index = 0; index < kFrameSamples; ++index) {
            reference[index] = static_cast<float>(held[index]) / 32768.0f;
            referenceHeard = referenceHeard || held[index] != 0;
        }
    } else {
        std::fill(reference, reference + kFrameSamples, 0.0f);
    }
    for (std::size_t index = 0; index < kFrameSamples; ++index) microphone[index] = static_cast<float>(mic[index]) / 32768.0f;

    const webrtc::StreamConfig stream(kSampleRate, 1);
    float* referenceChannel = reference;
    float* microphoneChannel = microphone;
    // Delay-agnostic: the engine finds the rest of the delay itself and
    // only needs one given.
    engine_->set_stream_delay_ms(0);
    const bool processed =
        engine_->ProcessReverseStream(&referenceChannel, stream, stream, &referenceChannel) ==
            webrtc::AudioProcessing::kNoError &&
        engine_->ProcessStream(&microphoneChannel, stream, stream, &microphoneChannel) == webrtc::AudioProcessing::kNoError;
    if (isCurrent) {
        for (std::size_t index = 0; index < kFrameSamples; ++index) cancelled_[index] = toSample(microphone[index]);
        cancelledHeardReference_ = referenceHeard;
    }
    return processed;
}

std::optional<MicrophoneEchoCanceller::Figures> MicrophoneEchoCanceller::figures() const {
    if (!engine_ || !engaged_) return std::nullopt;
    auto* echo = engine_->echo_cancellation();
    webrtc::EchoCancellation::Metrics metrics{};
    if (echo->GetMetrics(&metrics) != webrtc::AudioProcessing::kNoError) return std::nullopt;
    if (metrics.echo_return_loss.average == kUnmeasuredLevel) return std::nullopt;
    int median = 0;
    int deviation = 0;
    float poorFraction = 0;
    if (echo->GetDelayMetrics(&median, &deviation, &poorFraction) != webrtc::AudioProcessing::kNoError) median = 0;
    const int heldBackMs = static_cast<int>(referenceDelayFrames_ * kFrameSamples * 1000 / kSampleRate);
    // The engine leaves its long-term ERLE unmeasured at times while the
    // current one is there.
    const auto& enhancement = metrics.echo_return_loss_enhancement;
    const int enhancementDb = enhancement.average != kUnmeasuredLevel ? enhancement.average : enhancement.instant;
    return Figures{metrics.echo_return_loss.average, enhancementDb, median + heldBackMs};
}

}  // namespace kestova
