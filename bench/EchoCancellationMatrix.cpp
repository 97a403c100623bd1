// The microphone's echo canceller over an acoustic path from the speaker to
// the microphone, through the companion's own data path: a CaptureMixer with
// a MicrophoneEchoCanceller (what a session runs) against one without, fed
// the system audio and the microphone in the fragments and at the times the
// audio server delivers them (21.3 ms of system audio, 2048 frames at 48 kHz
// of microphone), offline and on virtual time.
//
//   echo_cancellation_matrix FAR.raw NEAR.raw
//
// FAR and NEAR: speech, s16le mono 16 kHz (bench/echo-cancellation makes them
// with espeak-ng). The speaker plays FAR; the microphone hears it through the
// path (delayed, a room's response with RT60 0.3 s, attenuated; in one variant
// soft-clipped and played 100 ppm fast) and, where a scene says so, NEAR too.
// Prints one line per path and scene; bench/README.md says what each means.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/MixerSessionFeed.h"
#include "capture/CaptureMixer.h"
#include "capture/MicrophoneEchoCanceller.h"

#ifdef KESTOVA_BENCH_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

using namespace kestova;
using namespace kestova::bench;

namespace {

// How much later the canceller's microphone comes out: measured (its frame
// and the engine's own buffering).
std::size_t kCancellerDelay = MicrophoneEchoCanceller::kFrameSamples;

struct Path {
    std::string name;
    int delayMs = 0;
    double attenuationDb = 0;
    bool clippedAndFast = false;
    bool present = true;  // false: a headset, the microphone hears no speaker
};

// A room's response: the direct sound, then reverberation decaying by 60 dB
// in 0.3 s, about as strong as the direct sound; unit energy.
Signal roomResponse() {
    const double rt60 = 0.3;
    const auto length = static_cast<std::size_t>(rt60 * kRate);
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 0.054);
    Signal response(length);
    response[0] = 1.0;
    for (std::size_t index = 16; index < length; ++index) {
        response[index] = noise(random) * std::exp(-6.9 * static_cast<double>(index) / (rt60 * kRate));
    }
    double energy = 0;
    for (double tap : response) energy += tap * tap;
    for (double& tap : response) tap /= std::sqrt(energy);
    return response;
}

// What the microphone hears of the speaker playing `far`.
Signal acousticEcho(const Signal& far, const Path& path, const Signal& room) {
    Signal played(far.size(), 0.0);
    for (std::size_t index = 0; index < far.size(); ++index) {
        double source = far[index];
        if (path.clippedAndFast) {
            // 100 ppm fast: the speaker is further into the audio than the reference.
            const double at = static_cast<double>(index) * 1.0001;
            const auto whole = static_cast<std::size_t>(at);
            if (whole + 1 >= far.size()) break;
            const double fraction = at - static_cast<double>(whole);
            source = far[whole] * (1 - fraction) + far[whole + 1] * fraction;
            // A small speaker's amplifier, driven into soft clipping.
            source = 16384.0 * std::tanh(source / 16384.0 * 1.5);
        }
        played[index] = source;
    }
    Signal echo(far.size(), 0.0);
    const auto delay = static_cast<std::size_t>(path.delayMs) * kRate / 1000;
    const double gain = std::pow(10.0, -path.attenuationDb / 20);
    for (std::size_t index = 0; index + delay < far.size(); ++index) {
        if (played[index] == 0) continue;
        const double value = played[index] * gain;
        const std::size_t end = std::min(room.size(), far.size() - index - delay);
        for (std::size_t tap = 0; tap < end; ++tap) echo[index + delay + tap] += value * room[tap];
    }
    return echo;
}

struct Run {
    Signal microphoneShare;  // the stream less the system audio, sample by sample of the system audio
    double cpuSeconds = 0;
};

// The mixed stream of one session: the system audio `far` in 21.3 ms
// fragments, the microphone `mic` in 42.7 ms fragments, each delivered when
// its last sample has been captured.
Run stream(const Signal& far, const Signal& mic, bool cancel) {
    CaptureMixer mixer(true);
    mixer.reset();
    if (cancel) mixer.setEchoCanceller(std::make_unique<MicrophoneEchoCanceller>());
    Run run;
    run.microphoneShare.assign(far.size(), 0.0);
    run.cpuSeconds = feedSession(mixer, far, mic, [&](const PcmChunk& system, const PcmChunk& mixed, std::size_t at) {
        for (std::size_t index = 0; index + 1 < mixed.size(); index += 2) {
            const auto mixedSample = static_cast<std::int16_t>(mixed[index] | mixed[index + 1] << 8);
            const auto systemSample = static_cast<std::int16_t>(system[index] | system[index + 1] << 8);
            run.microphoneShare[at + index / 2] = double(mixedSample) - double(systemSample);
        }
    });
    return run;
}

constexpr std::size_t kBlock = kRate / 10;  // 100 ms

// Power in dB of each 100 ms block of `signal` from `shift` on.
std::vector<double> blockPowersDb(const Signal& signal, std::size_t shift) {
    std::vector<double> powers;
    for (std::size_t from = shift; from + kBlock <= signal.size(); from += kBlock) {
        double sum = 0;
        for (std::size_t index = from; index < from + kBlock; ++index) sum += signal[index] * signal[index];
        powers.push_back(10 * std::log10(sum / kBlock + 1e-3));
    }
    return powers;
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Blocks where `reference` is active: within 30 dB of its loudest block.
std::vector<bool> activeBlocks(const std::vector<double>& reference) {
    const double loudest = *std::max_element(reference.begin(), reference.end());
    std::vector<bool> active;
    for (double power : reference) active.push_back(power > loudest - 30);
    return active;
}

// Far-end single talk: the echo's power in the microphone's share with the
// canceller off, against what is left with it on; median over the active
// blocks after the first 2 s.
double echoReturnLossEnhancementDb(const Run& off, const Run& on) {
    const auto offPowers = blockPowersDb(off.microphoneShare, 0);
    const auto onPowers = blockPowersDb(on.microphoneShare, kCancellerDelay);
    const auto active = activeBlocks(offPowers);
    std::vector<double> enhancement;
    for (std::size_t block = 20; block < std::min(offPowers.size(), onPowers.size()); ++block) {
        if (active[block]) enhancement.push_back(offPowers[block] - onPowers[block]);
    }
    return median(enhancement);
}

// How much of the near end (as the stream carries it with the canceller off)
// the stream carries with it on: the least-squares gain, in dB, over the
// blocks where the near end speaks.
double nearEndGainDb(const Run& nearOff, const Run& on) {
    const auto powers = blockPowersDb(nearOff.microphoneShare, 0);
    const auto active = activeBlocks(powers);
    double cross = 0;
    double own = 0;
    for (std::size_t block = 0; block < active.size(); ++block) {
        if (!active[block]) continue;
        for (std::size_t index = block * kBlock; index < (block + 1) * kBlock; ++index) {
            if (index + kCancellerDelay >= on.microphoneShare.size()) break;
            cross += nearOff.microphoneShare[index] * on.microphoneShare[index + kCancellerDelay];
            own += nearOff.microphoneShare[index] * nearOff.microphoneShare[index];
        }
    }
    return 20 * std::log10(std::max(cross / own, 1e-6));
}

// The level of the microphone's share, on against off, over the blocks where
// the off share is active.
double levelChangeDb(const Run& off, const Run& on) {
    const auto offPowers = blockPowersDb(off.microphoneShare, 0);
    const auto onPowers = blockPowersDb(on.microphoneShare, kCancellerDelay);
    const auto active = activeBlocks(offPowers);
    double offSum = 0;
    double onSum = 0;
    for (std::size_t block = 0; block < std::min(offPowers.size(), onPowers.size()); ++block) {
        if (!active[block]) continue;
        offSum += std::pow(10, offPowers[block] / 10);
        onSum += std::pow(10, onPowers[block] / 10);
    }
    return 10 * std::log10(onSum / offSum);
}

// Word onsets of the near end: a 10 ms frame within 30 dB of the loudest
// after at least 150 ms below 45 dB under it. One is lost when the 50 ms from
// it lose more than 3 dB with the canceller on. Returns lost and all.
std::pair<int, int> lostOnsets(const Run& off, const Run& on) {
    constexpr std::size_t kFrame = kRate / 100;
    auto framePowers = [](const Signal& signal, std::size_t shift) {
        std::vector<double> powers;
        for (std::size_t from = shift; from + kFrame <= signal.size(); from += kFrame) {
            double sum = 0;
            for (std::size_t index = from; index < from + kFrame; ++index) sum += signal[index] * signal[index];
            powers.push_back(sum / kFrame + 1e-3);
        }
        return powers;
    };
    const auto offPowers = framePowers(off.microphoneShare, 0);
    const auto onPowers = framePowers(on.microphoneShare, kCancellerDelay);
    const double loudest = *std::max_element(offPowers.begin(), offPowers.end());
    int quietFrames = 0;
    int onsets = 0;
    int lost = 0;
    for (std::size_t frame = 0; frame + 5 < std::min(offPowers.size(), onPowers.size()); ++frame) {
        const double level = 10 * std::log10(offPowers[frame] / loudest);
        if (level > -30 && quietFrames >= 15) {
            ++onsets;
            double offSum = 0;
            double onSum = 0;
            for (std::size_t next = frame; next < frame + 5; ++next) {
                offSum += offPowers[next];
                onSum += onPowers[next];
            }
            if (10 * std::log10(onSum / offSum) < -3) ++lost;
        }
        quietFrames = level < -45 ? quietFrames + 1 : 0;
    }
    return {lost, onsets};
}

// The lag of `on` against `off` with the largest correlation, up to 50 ms.
std::size_t measuredDelay(const Run& off, const Run& on) {
    std::size_t best = 0;
    double bestCorrelation = -1;
    for (std::size_t lag = 0; lag <= kRate / 20; ++lag) {
        double correlation = 0;
        for (std::size_t index = 0; index + lag < on.microphoneShare.size(); ++index) {
            correlation += off.microphoneShare[index] * on.microphoneShare[index + lag];
        }
        if (correlation > bestCorrelation) {
            bestCorrelation = correlation;
            best = lag;
        }
    }
    return best;
}

// In a conversation: the echo with the canceller off (farOff) against the
// stream with it on, in the blocks from `fromSeconds` where the far end
// talks and the near end (nearOff) pauses; the median. Shows that the
// cancelling goes on through the near end's talk.
double pauseEnhancementDb(const Run& farOff, const Run& nearOff, const Run& on, std::size_t fromSeconds) {
    const auto echoPowers = blockPowersDb(farOff.microphoneShare, 0);
    const auto nearPowers = blockPowersDb(nearOff.microphoneShare, 0);
    const auto onPowers = blockPowersDb(on.microphoneShare, kCancellerDelay);
    const auto echoActive = activeBlocks(echoPowers);
    const auto nearActive = activeBlocks(nearPowers);
    std::vector<double> enhancement;
    for (std::size_t block = fromSeconds * 10; block < std::min(echoPowers.size(), onPowers.size()); ++block) {
        // The block and its neighbours without the near end.
        const bool nearPauses = !nearActive[block] && !nearActive[block - 1] && (block + 1 >= nearActive.size() || !nearActive[block + 1]);
        if (echoActive[block] && nearPauses) enhancement.push_back(echoPowers[block] - onPowers[block]);
    }
    return median(enhancement);
}

Signal plus(const Signal& a, const Signal& b) {
    Signal sum(a.size());
    for (std::size_t index = 0; index < a.size(); ++index) sum[index] = a[index] + (index < b.size() ? b[index] : 0);
    return sum;
}

#ifdef KESTOVA_BENCH_SPEEXDSP
// speexdsp's echo canceller (a 512 ms filter, to reach 200 ms of delay, the
// mix's 35 ms and the room's tail) with its residual-echo suppression, on
// exactly what the companion's canceller gets: the microphone's share as the
// mix reads it (the off run's) and the system audio sample by sample beside
// it. Shifted by the companion's canceller's delay, so the same measures apply.
Run speexOver(const Run& off, const Signal& far) {
    constexpr int kSpeexFrame = 160;
    SpeexEchoState* echo = speex_echo_state_init(kSpeexFrame, 8192);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* preprocess = speex_preprocess_state_init(kSpeexFrame, kRate);
    int disabled = 0;
    for (int request : {SPEEX_PREPROCESS_SET_DENOISE, SPEEX_PREPROCESS_SET_AGC,
                        SPEEX_PREPROCESS_SET_DEREVERB}) {
        speex_preprocess_ctl(preprocess, request, &disabled);
    }
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    Run run;
    const std::size_t size = off.microphoneShare.size();
    run.microphoneShare.assign(size, 0.0);
    auto sample = [](double value) { return static_cast<spx_int16_t>(std::clamp(std::lround(value), -32768L, 32767L)); };
    const double started = threadCpuSeconds();
    for (std::size_t at = 0; at + kSpeexFrame <= size; at += kSpeexFrame) {
        spx_int16_t microphone[kSpeexFrame], reference[kSpeexFrame], result[kSpeexFrame];
        for (int index = 0; index < kSpeexFrame; ++index) {
            microphone[index] = sample(off.microphoneShare[at + index]);
            reference[index] = sample(far[at + index]);
        }
        speex_echo_cancellation(echo, microphone, reference, result);
        speex_preprocess_run(preprocess, result);
        // The preprocessor's output is one frame late (measured).
        for (int index = 0; index < kSpeexFrame; ++index) {
            const std::size_t to = at + index + kCancellerDelay;
            if (to >= kSpeexFrame && to - kSpeexFrame < size) run.microphoneShare[to - kSpeexFrame] = result[index];
        }
    }
    run.cpuSeconds = threadCpuSeconds() - started;
    speex_preprocess_state_destroy(preprocess);
    speex_echo_state_destroy(echo);
    return run;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: echo_cancellation_matrix FAR.raw NEAR.raw\n");
        return 2;
    }
    Signal far = readRaw(argv[1]);
    Signal near = readRaw(argv[2]);
    if (far.size() < 10 * kRate || near.size() < 5 * kRate) {
        std::fprintf(stderr, "echo_cancellation_matrix: need at least 10 s of far and 5 s of near speech\n");
        return 2;
    }
    near.resize(far.size(), 0.0);
    // The microphone's own noise, about -80 dBFS: a real microphone is never
    // digital silence (and the mix waits for a live one).
    std::mt19937 random(5);
    std::normal_distribution<double> hiss(0.0, 3.0);
    Signal noise(far.size());
    for (double& sample : noise) sample = hiss(random);
    const Signal silentFar(far.size(), 0.0);

    const Signal room = roomResponse();
    const std::vector<Path> paths = {
        {"20 ms, -10 dB", 20, 10},
        {"60 ms, -10 dB", 60, 10},
        {"120 ms, -10 dB", 120, 10},
        {"200 ms, -10 dB", 200, 10},
        {"60 ms, -6 dB", 60, 6},
        {"60 ms, -20 dB", 60, 20},
        {"60 ms, -6 dB, clipped, 100 ppm fast", 60, 6, true},
        {"headset (no path)", 0, 0, false, false},
    };

    // One Markdown table row per figure: scene, path, on against off, target, met.
    auto row = [](const std::string& scene, const std::string& path, const std::string& figure,
                  const std::string& target, bool met) {
        std::printf("| %s | %s | %s | %s | %s |\n", scene.c_str(), path.c_str(), figure.c_str(), target.c_str(),
                    met ? "met" : "missed");
    };
    // The same rows for speexdsp, printed after the companion's.
    std::vector<std::string> speexRows;
    [[maybe_unused]] auto speexRow = [&](const std::string& scene, const std::string& path,
                                         const std::string& figure, const std::string& target, bool met) {
        speexRows.push_back("| " + scene + " | " + path + " | " + figure + " | " + target + " | " +
                            (met ? "met" : "missed") + " |");
    };
    [[maybe_unused]] double speexCpu = 0;
    auto text = [](const char* format, auto... values) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, format, values...);
        return std::string(buffer);
    };

    const Signal nearMic = plus(near, noise);
    const Run nearAloneOff = stream(silentFar, nearMic, false);
    const Run nearAloneOn = stream(silentFar, nearMic, true);
    kCancellerDelay = measuredDelay(nearAloneOff, nearAloneOn);
    std::printf("| scene | acoustic path | canceller on against off | target | |\n|---|---|---|---|---|\n");
    const auto [lost, onsets] = lostOnsets(nearAloneOff, nearAloneOn);
    const double nearLevel = levelChangeDb(nearAloneOff, nearAloneOn);
    row("near-end single talk", "any (far end silent)",
        text("level %+.2f dB, %d of %d word onsets lost", nearLevel, lost, onsets), "within 1 dB, none lost",
        std::fabs(nearLevel) <= 1 && lost == 0);
#ifdef KESTOVA_BENCH_SPEEXDSP
    {
        const Run speex = speexOver(nearAloneOff, silentFar);
        const auto [speexLost, speexOnsets] = lostOnsets(nearAloneOff, speex);
        const double level = levelChangeDb(nearAloneOff, speex);
        speexRow("near-end single talk", "any (far end silent)",
                 text("level %+.2f dB, %d of %d word onsets lost", level, speexLost, speexOnsets),
                 "within 1 dB, none lost", std::fabs(level) <= 1 && speexLost == 0);
    }
#endif

    // Double talk: the far end talks alone for the first 8 s, then the near
    // end joins it.
    Signal lateNear(far.size(), 0.0);
    std::copy(near.begin(), near.end() - 8 * kRate, lateNear.begin() + 8 * kRate);
    const Run lateNearOff = stream(silentFar, plus(lateNear, noise), false);

    double cpuOn = 0;
    double cpuOff = 0;
    double audioSeconds = 0;
    double headsetCpuOn = 0;
    double headsetCpuOff = 0;
    for (const auto& path : paths) {
        if (!path.present) {
            // Both speak; the microphone hears only its talker.
            const Run off = stream(far, nearMic, false);
            const Run on = stream(far, nearMic, true);
            headsetCpuOn = on.cpuSeconds;
            headsetCpuOff = off.cpuSeconds;
            const double level = levelChangeDb(off, on);
            row("headset, both talking", path.name, text("microphone level %+.2f dB", level), "within 0.5 dB",
                std::fabs(level) <= 0.5);
#ifdef KESTOVA_BENCH_SPEEXDSP
            const double speexLevel = levelChangeDb(off, speexOver(off, far));
            speexRow("headset, both talking", path.name, text("microphone level %+.2f dB", speexLevel),
                     "within 0.5 dB", std::fabs(speexLevel) <= 0.5);
#endif
            continue;
        }
        const Signal echo = acousticEcho(far, path, room);
        const Signal echoMic = plus(echo, noise);
        const Run farOff = stream(far, echoMic, false);
        const Run farOn = stream(far, echoMic, true);
        const Run doubleOn = stream(far, plus(echoMic, lateNear), true);
        cpuOn += farOn.cpuSeconds;
        cpuOff += farOff.cpuSeconds;
        audioSeconds += static_cast<double>(far.size()) / kRate;
        const double enhancement = echoReturnLossEnhancementDb(farOff, farOn);
        const double target = path.clippedAndFast ? 10 : 20;
        row("far-end single talk", path.name, text("ERLE %.1f dB", enhancement), text("at least %.0f dB", target),
            enhancement >= target);
        const double nearGain = nearEndGainDb(lateNearOff, doubleOn);
        row("double talk", path.name,
            text("near end %+.2f dB; ERLE in its pauses %.1f dB", nearGain, pauseEnhancementDb(farOff, lateNearOff, doubleOn, 10)),
            "near end within 3 dB", std::fabs(nearGain) <= 3);
#ifdef KESTOVA_BENCH_SPEEXDSP
        const Run speexFar = speexOver(farOff, far);
        speexCpu += speexFar.cpuSeconds;
        const double speexEnhancement = echoReturnLossEnhancementDb(farOff, speexFar);
        speexRow("far-end single talk", path.name, text("ERLE %.1f dB", speexEnhancement),
                 text("at least %.0f dB", target), speexEnhancement >= target);
        const Run speexDouble = speexOver(stream(far, plus(echoMic, lateNear), false), far);
        const double speexNearGain = nearEndGainDb(lateNearOff, speexDouble);
        speexRow("double talk", path.name,
                 text("near end %+.2f dB; ERLE in its pauses %.1f dB", speexNearGain,
                      pauseEnhancementDb(farOff, lateNearOff, speexDouble, 10)),
                 "near end within 3 dB", std::fabs(speexNearGain) <= 3);
#endif
    }
    std::printf("| cost | the mix per audio second, one core | %.2f ms with the canceller, %.2f ms without | - | |\n",
                1000 * cpuOn / audioSeconds, 1000 * cpuOff / audioSeconds);
    // No echo comes back: what a session costs whose microphone never hears the speaker.
    const double sessionSeconds = static_cast<double>(far.size()) / kRate;
    std::printf("| cost | the mix per audio second, one core, headset | %.2f ms with the canceller, %.2f ms without | - | |\n",
                1000 * headsetCpuOn / sessionSeconds, 1000 * headsetCpuOff / sessionSeconds);
    std::printf("\nThe canceller's microphone comes out %.1f ms late.\n",
                static_cast<double>(kCancellerDelay) * 1000 / kRate);
#ifdef KESTOVA_BENCH_SPEEXDSP
    std::printf("\nspeexdsp's echo canceller (512 ms filter, residual-echo suppression) on the same inputs:\n\n");
    std::printf("| scene | acoustic path | speexdsp against off | target | |\n|---|---|---|---|---|\n");
    for (const auto& line : speexRows) std::printf("%s\n", line.c_str());
    std::printf("| cost | the canceller alone per audio second, one core | %.2f ms | - | |\n",
                1000 * speexCpu / audioSeconds);
#endif
    return 0;
}
