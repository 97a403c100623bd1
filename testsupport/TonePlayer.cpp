#include "testsupport/TonePlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace kestova::testing {

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;  // 10 ms

}  // namespace

TonePlayer::TonePlayer(std::string serverAddress, std::string sink, double hz)
    : serverAddress_(std::move(serverAddress)), sink_(std::move(sink)), hz_(hz), thread_([this] { run(); }) {}

TonePlayer::~TonePlayer() {
    stopping_.store(true);
    thread_.join();
}

void TonePlayer::run() {
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, kRate, 2};
    // A short server-side buffer, so a write never blocks for long.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50'000, &sampleFormat));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    std::vector<float> block(kBlockFrames * 2);
    double phase = 0;
    const double step = 2 * M_PI * hz_ / kRate;
    while (!stopping_.load()) {
        int error = 0;
        pa_simple* stream = pa_simple_new(serverAddress_.c_str(), "Kestova test tone", PA_STREAM_PLAYBACK, sink_.c_str(),
                                          "tone", &sampleFormat, nullptr, &attributes, &error);
        if (!stream) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        while (!stopping_.load()) {
            for (std::size_t frame = 0; frame < kBlockFrames; ++frame) {
                const auto sample = static_cast<float>(0.5 * std::sin(phase));
                block[2 * frame] = sample;
                block[2 * frame + 1] = sample;
                phase = std::fmod(phase + step, 2 * M_PI);
            }
            if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) break;
        }
        pa_simple_free(stream);
    }
}

}  // namespace kestova::testing
