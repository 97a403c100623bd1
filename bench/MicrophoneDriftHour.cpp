// An hour of mixing with a microphone whose clock drifts against the system
// audio's, on virtual time (capture/tests/MicrophoneDriftSimulation.h): the
// microphone's delay against the system audio over the hour (its range after
// the first minute), the silence inserted into the microphone's audio and the
// most pending microphone audio, per drift. Uses only the mixer's long-standing
// calls, so the same file measures an older CaptureMixer too.
//
//   microphone_drift_hour [minutes [ppm ...]]     (60; -2000 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/CaptureMixer.h"
#include "capture/tests/MicrophoneDriftSimulation.h"

using namespace kestova;

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
    std::vector<double> drifts;
    for (int index = 2; index < argc; ++index) drifts.push_back(std::atof(argv[index]));
    if (drifts.empty()) drifts = {-2000, 2000};

    std::printf("%9s %8s %12s %12s %12s %6s %12s %14s\n", "drift_ppm", "minutes", "offset_min", "offset_max",
                "offset_range", "gaps", "silence_ms", "max_pending_kb");
    for (const double ppm : drifts) {
        test::DriftScenario scenario;
        scenario.driftPpm = ppm;
        scenario.seconds = minutes * 60;
        CaptureMixer mixer(true);
        const auto started = std::chrono::steady_clock::now();
        const auto run = test::simulateDrift(mixer, scenario);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto [low, high] = run.offsetRange(60);
        std::printf("%9.0f %8.1f %10.1fms %10.1fms %10.1fms %6zu %10.1fms %12.1fKB   (%.1f s)\n", ppm, minutes, low,
                    high, high - low, run.gaps, static_cast<double>(run.silentSamples) / 16, run.maxPendingBytes / 1024.0,
                    took);
    }
    return 0;
}
