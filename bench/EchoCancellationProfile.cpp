// The mixer's data path with and without the microphone's echo canceller, in
// one scene at a time, for counting instructions per audio second under
// callgrind (the data path's functions only, with --toggle-collect):
//
//   valgrind --tool=callgrind --toggle-collect='kestova::CaptureMixer::mixSystemAudio*'
//       --toggle-collect='kestova::CaptureMixer::addMicrophone*'
//       build/bin/echo_cancellation_profile SCENE FAR.raw NEAR.raw on|off
//
// SCENE: "no-echo" (the speaker plays FAR, the microphone hears only NEAR:
// a headset, or a live session whose microphone never hears the speaker),
// "echo" (the microphone hears FAR 60 ms late, 10 dB down, through a few
// reflections) or "far-silent" (the microphone hears NEAR, the speaker plays
// nothing). The system audio comes in 1024-frame and the microphone in
// 2048-frame fragments at 48 kHz's pace, on virtual time. Prints the thread
// CPU time of the mix per audio second.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/CaptureMixer.h"
#include "bench/MixerSessionFeed.h"
#include "capture/MicrophoneEchoCanceller.h"

using namespace kestova;
using namespace kestova::bench;

namespace {

double stream(const Signal& far, const Signal& mic, bool cancel) {
    CaptureMixer mixer(true);
    mixer.reset();
    if (cancel) mixer.setEchoCanceller(std::make_unique<MicrophoneEchoCanceller>());
    return feedSession(mixer, far, mic, [](const PcmChunk&, const PcmChunk&, std::size_t) {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: echo_cancellation_profile no-echo|echo|far-silent FAR.raw NEAR.raw on|off\n");
        return 2;
    }
    const std::string scene = argv[1];
    const Signal speech = readRaw(argv[2]);
    Signal near = readRaw(argv[3]);
    near.resize(speech.size(), 0.0);
    std::mt19937 random(5);
    std::normal_distribution<double> hiss(0.0, 3.0);
    Signal mic(speech.size());
    for (double& sample : mic) sample = hiss(random);
    Signal far = speech;
    if (scene == "no-echo" || scene == "far-silent") {
        for (std::size_t index = 0; index < mic.size(); ++index) mic[index] += near[index];
        if (scene == "far-silent") far.assign(far.size(), 0.0);
    } else if (scene == "echo") {
        const std::size_t delay = 60 * kRate / 1000;
        const std::vector<std::pair<std::size_t, double>> taps = {{0, 0.32}, {37, 0.16}, {91, -0.1}, {203, 0.05}};
        for (std::size_t index = 0; index < mic.size(); ++index) {
            for (auto [offset, weight] : taps) {
                if (index >= delay + offset) mic[index] += weight * far[index - delay - offset];
            }
        }
    } else {
        std::fprintf(stderr, "echo_cancellation_profile: unknown scene %s\n", scene.c_str());
        return 2;
    }
    const double seconds = stream(far, mic, std::string(argv[4]) == "on");
    const double audioSeconds = static_cast<double>(far.size()) / kRate;
    std::printf("%s, canceller %s: %.2f ms of CPU per audio second over %.1f s\n", scene.c_str(), argv[4],
                1000 * seconds / audioSeconds, audioSeconds);
    return 0;
}
