#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct soxr;

namespace kestova {

// One stream's sample-rate converter to 16-bit output: libsoxr at 20-bit
// precision with a minimum-phase filter, kept across blocks so that its filter state runs on from one
// block to the next. Only the first input channel is converted: the output
// carries one channel.
class AudioResampler {
public:
    // Null when libsoxr refuses the rates (not positive, not finite).
    static std::unique_ptr<AudioResampler> make(double inputRate, double outputRate);
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }

    // Converts interleaved frames and replaces output with what came out
    // (possibly nothing while the filter fills). Answers libsoxr's error.
    std::optional<std::string> process(const float* interleaved, std::size_t frames, std::uint32_t channels,
                 std::vector<std::int16_t>& output);
    // The same conversion, left in floating point (full scale 1.0): output
    // views the resampler's own buffer, valid until the next call. A caller
    // rounds it straight into its chunk, with no 16-bit buffer in between.
    std::optional<std::string> convert(const float* interleaved, std::size_t frames, std::uint32_t channels,
                                       std::span<const float>& output);

private:
    AudioResampler(soxr* resampler, double inputRate, double outputRate);

    soxr* resampler_;
    double inputRate_;
    double outputRate_;
    std::vector<float> firstChannel_;
    std::vector<float> converted_;
};

}  // namespace kestova
