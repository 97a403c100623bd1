#include "capture/AudioResampler.h"

#include <soxr.h>

#include <cmath>

#include "capture/AudioSampleConversion.h"

namespace kestova {

std::unique_ptr<AudioResampler> AudioResampler::make(double inputRate, double outputRate) {
    if (!std::isfinite(inputRate) || inputRate <= 0 || !std::isfinite(outputRate) || outputRate <= 0) return nullptr;
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // 20-bit precision is already finer than the 16-bit output. A minimum
    // phase filter has the same magnitude response as a linear phase one
    // but lets a sound out without waiting for the filter's middle, and
    // smaller transform blocks keep libsoxr from holding input back for a
    // large one: a click at 48 kHz in 512-frame blocks comes out about 11 ms
    // after its block instead of about 32 ms, for a negligible cost.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = 10;
    soxr_t resampler = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    if (error || !resampler) {
        if (resampler) soxr_delete(resampler);
        return nullptr;
    }
    return std::unique_ptr<AudioResampler>(new AudioResampler(resampler, inputRate, outputRate));
}

AudioResampler::AudioResampler(soxr* resampler, double inputRate, double outputRate)
    : resampler_(resampler), inputRate_(inputRate), outputRate_(outputRate) {}

AudioResampler::~AudioResampler() { soxr_delete(resampler_); }

std::optional<std::string> AudioResampler::process(const float* interleaved, std::size_t frames, std::uint32_t channels,
                             std::vector<std::int16_t>& output) {
    output.clear();
    std::span<const float> converted;
    if (auto error = convert(interleaved, frames, channels, converted)) return error;
    output.resize(converted.size());
    for (std::size_t index = 0; index < converted.size(); ++index) output[index] = floatToPcm16(converted[index]);
    return std::nullopt;
}

std::optional<std::string> AudioResampler::convert(const float* interleaved, std::size_t frames, std::uint32_t channels,
                                                   std::span<const float>& output) {
    output = {};
    if (channels == 0) return std::nullopt;
    const float* input = interleaved;
    if (channels > 1) {
        firstChannel_.resize(frames);
        for (std::size_t frame = 0; frame < frames; ++frame) firstChannel_[frame] = interleaved[frame * channels];
        input = firstChannel_.data();
    }
    const auto capacity = static_cast<std::size_t>(
        std::max(std::ceil(static_cast<double>(frames) * outputRate_ / inputRate_), 1.0) + 16);
    converted_.resize(capacity);
    std::size_t produced = 0;
    std::size_t remaining = frames;
    // libsoxr keeps what it cannot put out yet; all input is taken here so
    // that no captured frame is lost.
    for (int round = 0; round < 8; ++round) {
        std::size_t consumed = 0;
        std::size_t written = 0;
        if (soxr_error_t error = soxr_process(resampler_, input, remaining, &consumed, converted_.data() + produced,
                                              converted_.size() - produced, &written)) {
            return std::string(error);
        }
        produced += written;
        input += consumed;
        remaining -= consumed;
        if (remaining == 0) break;
        converted_.resize(converted_.size() + capacity);
    }
    output = std::span<const float>(converted_.data(), produced);
    return std::nullopt;
}

}  // namespace kestova
