#pragma once

// What the echo-cancellation benchmarks share: 16 kHz signals as doubles,
// read from raw s16le files, and one session fed through a CaptureMixer in
// fragments sized and timed like the audio server's.
//
// Thread contract: plain functions; the mixer is used on the calling thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "capture/CaptureMixer.h"

namespace kestova::bench {

constexpr int kRate = 16000;
using Signal = std::vector<double>;

inline Signal readRaw(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Signal samples(bytes.size() / 2);
    for (std::size_t index = 0; index < samples.size(); ++index) {
        samples[index] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * index]) |
                                                   static_cast<std::uint8_t>(bytes[2 * index + 1]) << 8);
    }
    return samples;
}

inline PcmChunk toChunk(const Signal& signal, std::size_t from, std::size_t to) {
    PcmChunk chunk(2 * (to - from));
    for (std::size_t index = from; index < to; ++index) {
        const auto value = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::clamp(std::lround(signal[index]), -32768L, 32767L)));
        chunk[2 * (index - from)] = static_cast<std::uint8_t>(value & 0xff);
        chunk[2 * (index - from) + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return chunk;
}

inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One session: the system audio `far` in 21.3 ms fragments (1024 frames at
// 48 kHz), the microphone `mic` in 42.7 ms fragments (2048 frames), each
// delivered when its last sample has been captured, on virtual time.
// `onMixed(systemChunk, mixed, farOffset)` sees every chunk the mixer emits
// with the system audio it was mixed from and where that began. Returns the
// thread CPU time the session took.
template <class OnMixed>
double feedSession(CaptureMixer& mixer, const Signal& far, const Signal& mic, OnMixed&& onMixed) {
    const double systemFragment = 1024.0 / 3.0;
    const double micFragment = 2048.0 / 3.0;
    const std::uint64_t startNs = 1'000'000'000;
    auto nsAt = [&](double samples) { return startNs + static_cast<std::uint64_t>(samples * 1e9 / kRate); };
    std::size_t farDone = 0;
    std::size_t micDone = 0;
    int systemCount = 1;
    int micCount = 1;
    const double started = threadCpuSeconds();
    while (farDone < far.size()) {
        const double nextSystem = systemCount * systemFragment;
        const double nextMic = micCount * micFragment;
        if (nextMic <= nextSystem && micDone < mic.size()) {
            const auto to = std::min(mic.size(), static_cast<std::size_t>(nextMic));
            mixer.addMicrophone(toChunk(mic, micDone, to), nsAt(nextMic), false);
            micDone = to;
            ++micCount;
            continue;
        }
        const auto to = std::min(far.size(), static_cast<std::size_t>(nextSystem));
        auto chunk = toChunk(far, farDone, to);
        if (auto output = mixer.mixSystemAudio(chunk, nsAt(nextSystem))) onMixed(chunk, output->chunk, farDone);
        farDone = to;
        ++systemCount;
    }
    return threadCpuSeconds() - started;
}

}  // namespace kestova::bench
