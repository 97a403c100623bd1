#include "capture/MicrophoneEchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

namespace kestova {

namespace {

// The engine's figure for "not measured yet".
constexpr int kUnmeasuredLevel = -100;
// Where the reference is held back to: the echo this far behind it, well
// within the engine's own delay search.
constexpr std::size_t kEngineLagFrames = 6;
// A finding this close to the current hold changes nothing.
constexpr std::size_t kHoldToleranceFrames = 3;

double rmsLevel(const std::vector<std::int16_t>& frame) {
    double sum = 0;
    for (std::int16_t sample : frame) sum += double(sample) * sample;
    return std::sqrt(sum / static_cast<double>(frame.size()));
}

std::int16_t sampleAt(const PcmChunk& chunk, std::size_t index) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[2 * index]) |
                                     static_cast<std::uint16_t>(chunk[2 * index + 1]) << 8);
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
    : engine_(makeEngine()), output_(kFrameSamples, 0), directDelay_(kEngineLatencySamples, 0) {
    micFrame_.reserve(kFrameSamples);
    referenceFrame_.reserve(kFrameSamples);
}

MicrophoneEchoCanceller::~MicrophoneEchoCanceller() = default;

PcmChunk MicrophoneEchoCanceller::process(const PcmChunk& microphone, const PcmChunk& reference) {
    const std::size_t samples = microphone.size() / 2;
    const std::size_t referenced = std::min(samples, reference.size() / 2);
    for (std::size_t index = 0; index < samples; ++index) {
        // A frame is cancelled only when its whole span has a reference.
        if (index < referenced && referencedSamples_ == micFrame_.size()) {
            referenceFrame_.push_back(sampleAt(reference, index));
            ++referencedSamples_;
        }
        micFrame_.push_back(sampleAt(microphone, index));
        if (micFrame_.size() == kFrameSamples) processFrame(referencedSamples_ == kFrameSamples);
    }

    PcmChunk out(2 * samples);
    for (std::size_t index = 0; index < samples; ++index) {
        const auto value = static_cast<std::uint16_t>(output_[outputRead_ + index]);
        out[2 * index] = static_cast<std::uint8_t>(value & 0xff);
        out[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    outputRead_ += samples;
    if (outputRead_ >= 8 * kFrameSamples) {
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputRead_));
        outputRead_ = 0;
    }
    return out;
}

void MicrophoneEchoCanceller::holdReferenceBack(std::size_t frames) {
    if (frames > referenceDelayFrames_) {
        // Silence where the reference is held back further; the audio in
        // between is heard twice by the engine, never lost from the output.
        referenceDelay_.insert(referenceDelay_.begin(), (frames - referenceDelayFrames_) * kFrameSamples, 0);
    } else {
        referenceDelay_.erase(referenceDelay_.begin(),
                              referenceDelay_.begin() +
                                  static_cast<std::ptrdiff_t>((referenceDelayFrames_ - frames) * kFrameSamples));
    }
    referenceDelayFrames_ = frames;
}

void MicrophoneEchoCanceller::processFrame(bool hasReference) {
    // The microphone as it came, as late as the engine's output.
    directDelay_.insert(directDelay_.end(), micFrame_.begin(), micFrame_.end());
    std::int16_t direct[kFrameSamples];
    std::copy(directDelay_.begin(), directDelay_.begin() + kFrameSamples, direct);
    directDelay_.erase(directDelay_.begin(), directDelay_.begin() + kFrameSamples);

    bool cancelled = false;
    bool referenceHeard = false;
    float microphone[kFrameSamples];
    if (engine_ && hasReference) {
        delayFinder_.addFrame(rmsLevel(referenceFrame_), rmsLevel(micFrame_));
        if (const auto lag = delayFinder_.lagFrames()) {
            const std::size_t hold = *lag > kEngineLagFrames ? *lag - kEngineLagFrames : 0;
            const std::size_t apart = hold > referenceDelayFrames_ ? hold - referenceDelayFrames_ : referenceDelayFrames_ - hold;
            if (apart >= kHoldToleranceFrames) holdReferenceBack(hold);
        }
        referenceDelay_.insert(referenceDelay_.end(), referenceFrame_.begin(), referenceFrame_.end());
        std::copy(referenceDelay_.begin(), referenceDelay_.begin() + kFrameSamples, referenceFrame_.begin());
        referenceDelay_.erase(referenceDelay_.begin(), referenceDelay_.begin() + kFrameSamples);

        float reference[kFrameSamples];
        for (std::size_t index = 0; index < kFrameSamples; ++index) {
            reference[index] = static_cast<float>(referenceFrame_[index]) / 32768.0f;
            microphone[index] = static_cast<float>(micFrame_[index]) / 32768.0f;
            referenceHeard = referenceHeard || referenceFrame_[index] != 0;
        }
        const webrtc::StreamConfig stream(kSampleRate, 1);
        float* referenceChannel = reference;
        float* microphoneChannel = microphone;
        // Delay-agnostic: the engine finds the rest of the delay itself and
        // only needs one given.
        engine_->set_stream_delay_ms(0);
        cancelled = engine_->ProcessReverseStream(&referenceChannel, stream, stream, &referenceChannel) ==
                        webrtc::AudioProcessing::kNoError &&
                    engine_->ProcessStream(&microphoneChannel, stream, stream, &microphoneChannel) ==
                        webrtc::AudioProcessing::kNoError;
    }
    micFrame_.clear();
    referenceFrame_.clear();
    referencedSamples_ = 0;

    // The engine learns all along, but its output is used only while the
    // speaker's audio is known to come back: its suppression would also dim
    // the near end whenever the far end talks, echo or not (a headset).
    if (cancelled && delayFinder_.hearsEcho()) {
        engaged_ = engaged_ || referenceHeard;
        for (float value : microphone) output_.push_back(toSample(value));
    } else {
        output_.insert(output_.end(), direct, direct + kFrameSamples);
    }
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
