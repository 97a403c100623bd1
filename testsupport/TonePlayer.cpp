/*
 * Generates a sine tone and streams it to a sink from a background thread. The outer loop of run()
 * connects, and the inner loop fills and writes blocks until a write fails or the destructor sets
 * stopping_. Writes block while the server's buffer is full, which paces the loop without a timer.
 * Phase and burst position live outside both loops, so they carry on across a reconnection.
 */
#include "testsupport/TonePlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace kestova::testing {

namespace {

constexpr std::uint32_t kPlayerRate = 48000;
constexpr std::size_t kPlayerBlockFrames = 480;  // 10 ms

}  // namespace

// thread_ is declared last in the class, so every member run() reads is initialized before the
// thread starts.
TonePlayer::TonePlayer(std::string serverAddress, std::string sink, double hz, std::optional<Bursts> bursts)
    : serverAddress_(std::move(serverAddress)),
      sink_(std::move(sink)),
      hz_(hz),
      bursts_(bursts),
      thread_([this] { run(); }) {}

TonePlayer::~TonePlayer() {
    stopping_.store(true);
    thread_.join();
}

void TonePlayer::run() {
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, kPlayerRate, 2};
    // A short server-side buffer, so a write never blocks for long; bursts,
    // whose timing matters, get enough to ride out a busy machine.
    pa_buffer_attr attributes{};
    // The value -1 leaves a field to the server's default; only tlength is chosen here. 50 ms is
    // 2400 frames of 8 bytes, or 19200 bytes.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(bursts_ ? 250'000 : 50'000, &sampleFormat));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    std::vector<float> block(kPlayerBlockFrames * 2);
    double phase = 0;
    const double step = 2 * M_PI * hz_ / kPlayerRate;
    // Frames into the current burst period.
    std::uint64_t frameInPeriod = 0;
    // Milliseconds to frames: a 500 ms period is 24000 frames, and a 100 ms burst is 4800, so
    // frames 0 to 4799 sound and 4800 to 23999 are silent.
    const std::uint64_t periodFrames = bursts_ ? static_cast<std::uint64_t>(bursts_->period.count()) * kPlayerRate / 1000 : 0;
    const std::uint64_t burstFrames = bursts_ ? static_cast<std::uint64_t>(bursts_->length.count()) * kPlayerRate / 1000 : 0;
    while (!stopping_.load()) {
        int error = 0;
        pa_simple* stream = pa_simple_new(serverAddress_.c_str(), "Kestova test tone", PA_STREAM_PLAYBACK, sink_.c_str(),
                                          "tone", &sampleFormat, nullptr, &attributes, &error);
        if (!stream) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        while (!stopping_.load()) {
            for (std::size_t frame = 0; frame < kPlayerBlockFrames; ++frame) {
                const bool sounding = !bursts_ || frameInPeriod < burstFrames;
                if (bursts_ && ++frameInPeriod == periodFrames) frameInPeriod = 0;
                const double level = bursts_ ? bursts_->level : 0.5;
                const auto sample = sounding ? static_cast<float>(level * std::sin(phase)) : 0.0f;
                block[2 * frame] = sample;
                block[2 * frame + 1] = sample;
                // Wrapping keeps the phase small, so precision holds however long the tone plays.
                // It advances during silence too.
                phase = std::fmod(phase + step, 2 * M_PI);
            }
            if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) break;
        }
        pa_simple_free(stream);
    }
}

}  // namespace kestova::testing
