// The mixed pipeline over a microphone whose clock drifts against the
// speaker's, on a private audio server: a module-pipe-source fed by a writer
// paced at 48000 × (1 ± 0.002) frames per second, with a tone burst every
// second of the writer's clock, and a speaker sink with a burst every second
// of its own. Over a minute and a half the two bursts keep their offset in
// the mix, and no burst has a hole.
//
// PulseAudio only: its pipe source hands on what the writer writes as it
// comes, so the capture sees the writer's clock. PipeWire 0.3's pipe source
// reads the pipe on its graph's clock whatever the writer's pace (a faster
// writer only fills the pipe, a slower one leaves gaps it fills with silence),
// and every other source of a private PipeWire follows a graph clock too, so
// no drift reaches a capture there; MixedRealAudioTest covers the mix on
// PipeWire's delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/AudioCapturePipeline.h"
#include "capture/DefaultAudioDeviceMonitor.h"
#include "capture/MicrophoneDriftController.h"
#include "capture/MixedAudioCapturePipeline.h"
#include "capture/SystemAudioCapturePipeline.h"
#include "core/Log.h"
#include "platform/audio/PulseAudioPlatform.h"
#include "testsupport/PacedPipeWriter.h"
#include "testsupport/PulseAudioDaemon.h"
#include "testsupport/TonePlayer.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::AudioServerKind;
using kestova::testing::PacedPipeWriter;
using kestova::testing::PulseAudioDaemon;
using kestova::testing::TonePlayer;

namespace {

constexpr double kRate = 16000;
constexpr double kMicrophoneHz = 3000;
constexpr double kSpeakerHz = 600;
constexpr double kMicrophoneLevel = 0.4;                         // the writer's, of full scale
constexpr double kMicrophoneAmplitude = kMicrophoneLevel * 32767;
constexpr double kSpeakerAmplitude = 0.5 * 32767;  // the tone player's
constexpr std::size_t kBurstSamples = 1600;        // 100 ms
// The envelope's window: 10 ms, a whole number of periods of both tones, so
// that each is blind to the other's steady part and sees little of its edges.
constexpr std::size_t kWindow = 160;
constexpr auto kStreaming = 90s;
// The start of a run settles and the drift is learned within this.
constexpr double kSettleSeconds = 30;


// The tone's amplitude around each sample: the mean of the signal turned down
// by the tone's frequency over the window, centred on the sample.
std::vector<double> envelope(const std::vector<std::int16_t>& samples, double hz) {
    std::vector<double> result(samples.size(), 0);
    double inPhase = 0, quadrature = 0;
    std::vector<double> inPhaseParts(samples.size()), quadratureParts(samples.size());
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double angle = 2 * M_PI * hz * static_cast<double>(n) / kRate;
        inPhaseParts[n] = samples[n] * std::cos(angle);
        quadratureParts[n] = samples[n] * std::sin(angle);
        inPhase += inPhaseParts[n];
        quadrature += quadratureParts[n];
        if (n >= kWindow) {
            inPhase -= inPhaseParts[n - kWindow];
            quadrature -= quadratureParts[n - kWindow];
        }
        if (n + 1 >= kWindow) {
            result[n + 1 - kWindow / 2] = 2 * std::hypot(inPhase, quadrature) / static_cast<double>(kWindow);
        }
    }
    return result;
}

struct Burst {
    std::size_t onset;  // output sample where the envelope crosses half the tone's amplitude
    bool whole;         // no dip inside it
};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Bursts that follow at least 200 ms without the tone.
std::vector<Burst> bursts(const std::vector<double>& tone, double amplitude) {
    std::vector<Burst> found;
    std::optional<std::size_t> lastHeard;
    std::size_t n = 0;
    while (n < tone.size()) {
        if (tone[n] < 0.2 * amplitude) {
            ++n;
            continue;
        }
        // A sound begins: a burst when it follows a quiet stretch, with its
        // onset where the tone reaches half its amplitude.
        const bool afterQuiet = lastHeard ? n >= *lastHeard + 3200 : n >= 3200;
        std::size_t onset = n;
        while (onset < tone.size() && tone[onset] >= 0.2 * amplitude && tone[onset] < 0.5 * amplitude) ++onset;
        if (afterQuiet && onset + kBurstSamples < tone.size() && tone[onset] >= 0.5 * amplitude) {
            // From a window after the onset to a window before the end the
            // tone holds: a hole of 2 ms would take a fifth off.
            const std::vector<double> inside(tone.begin() + static_cast<std::ptrdiff_t>(onset + kWindow),
                                             tone.begin() + static_cast<std::ptrdiff_t>(onset + kBurstSamples - kWindow));
            const double plateau = median(inside);
            const bool whole = std::all_of(inside.begin(), inside.end(), [&](double v) { return v > 0.8 * plateau; });
            found.push_back({onset, whole});
        }
        n = onset;
        while (n < tone.size() && tone[n] >= 0.2 * amplitude) ++n;
        lastHeard = n;
    }
    return found;
}


// The parameter: the microphone's clock against the speaker's, in ppm.
class MicrophoneDriftRealAudioTest : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon.pactl({"load-module", "module-pipe-source", "source_name=drifting_microphone",
                                  "file=" + fifo.string(), "format=s16le", "rate=48000", "channels=1"}));
        daemon.setDefaultSource("drifting_microphone");
        speaker.emplace(daemon.serverAddress(), PulseAudioDaemon::kSpeakerSink, kSpeakerHz,
                        TonePlayer::Bursts{100ms, 1000ms});
        pipeline = MixedAudioCapturePipeline::make(
            scheduler, AudioCapturePipeline::make(scheduler, platform),
            [this] { return AudioCapturePipeline::make(scheduler, platform); },
            SystemAudioCapturePipeline::make(scheduler, platform), DefaultAudioDeviceMonitor::make(scheduler, platform));
        pipeline->onSamples = [this](const PcmChunk& chunk) {
            std::lock_guard guard(lock);
            for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
                samples.push_back(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8)));
            }
        };
        pipeline->onCaptureStateChanged = [this](CompanionNativeCaptureState state) {
            std::lock_guard guard(lock);
            streaming = state == CompanionNativeCaptureState::streaming;
        };
    }

    void TearDown() override {
        if (pipeline) pipeline->stop();
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            {
                std::lock_guard guard(lock);
                if (condition()) return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    // No steady tones of its own: only the bursts sound.
    PulseAudioDaemon daemon{PulseAudioDaemon::Tones{0, 0}, AudioServerKind::pulseAudio};
    const std::filesystem::path fifo = daemon.directory() / "microphone.fifo";
    std::optional<TonePlayer> speaker;
    std::optional<PacedPipeWriter> writer;
    std::shared_ptr<PulseAudioPlatform> platform = std::make_shared<PulseAudioPlatform>();
    Scheduler& scheduler = SystemScheduler::shared();
    CapturedLog log;
    std::mutex lock;
    std::vector<std::int16_t> samples;
    bool streaming = false;
    std::shared_ptr<MixedAudioCapturePipeline> pipeline;
};

}  // namespace

TEST_P(MicrophoneDriftRealAudioTest, TheMicrophoneStaysAlignedWithTheSpeakerWhileItsClockDrifts) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the resampler and the paced writer fall behind
    // real time, so the measured offsets say nothing about the correction.
    GTEST_SKIP() << "a real-time measure; ThreadSanitizer runs the data path below real time";
#endif
    ASSERT_TRUE(pipeline->start());
    writer.emplace(PacedPipeWriter::Settings{
        .fifo = fifo, .driftPpm = GetParam(), .hz = kMicrophoneHz, .amplitude = kMicrophoneLevel});
    ASSERT_TRUE(waitFor([&] { return streaming; }, 30s));
    std::size_t start = 0;
    ASSERT_TRUE(waitFor([&] { return (start = samples.size()) > 0; }, 5s));
    const auto wanted = start + static_cast<std::size_t>(std::chrono::seconds(kStreaming).count() * kRate);
    ASSERT_TRUE(waitFor([&] { return samples.size() >= wanted; }, kStreaming + 30s));
    pipeline->stop();

    std::vector<std::int16_t> mix;
    {
        std::lock_guard guard(lock);
        mix.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                   samples.begin() + static_cast<std::ptrdiff_t>(wanted));
    }
    const auto microphone = bursts(envelope(mix, kMicrophoneHz), kMicrophoneAmplitude);
    const auto speakerBursts = bursts(envelope(mix, kSpeakerHz), kSpeakerAmplitude);
    const double seconds = static_cast<double>(std::chrono::seconds(kStreaming).count());
    ASSERT_GE(microphone.size(), static_cast<std::size_t>(seconds) - 3);
    ASSERT_GE(speakerBursts.size(), static_cast<std::size_t>(seconds) - 3);

    // Where each burst should be: every second of the microphone's clock,
    // every second of the speaker's (the mix's). What is left is the delay of
    // each in the mix.
    const double microphoneSpacing = kRate / (1 + GetParam() / 1e6);
    auto delays = [](const std::vector<Burst>& found, double spacing) {
        std::vector<std::pair<double, double>> result;  // (second, delay in samples)
        for (const auto& burst : found) {
            const double number = std::round((static_cast<double>(burst.onset) - static_cast<double>(found[0].onset)) / spacing);
            result.emplace_back(static_cast<double>(burst.onset) / kRate,
                                static_cast<double>(burst.onset) - number * spacing);
        }
        return result;
    };
    const auto microphoneDelays = delays(microphone, microphoneSpacing);
    const auto speakerDelays = delays(speakerBursts, kRate);
    std::vector<double> speakerSettled;
    for (const auto& [second, delay] : speakerDelays) {
        if (second >= kSettleSeconds) speakerSettled.push_back(delay);
    }
    const double speakerDelay = median(speakerSettled);

    // The microphone's offset against the speaker, in ms, once settled.
    std::vector<double> offsets;
    for (const auto& [second, delay] : microphoneDelays) {
        if (second >= kSettleSeconds) offsets.push_back((delay - speakerDelay) / 16);
    }
    ASSERT_FALSE(offsets.empty());
    const double settled = median(offsets);
    const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
    const double tolerance = static_cast<double>(MicrophoneDriftController::delayTolerance.count());
    std::cout << "microphone clock " << GetParam() << " ppm: its offset against the speaker after "
              << kSettleSeconds << " s stays within " << *low - settled << " to +" << *high - settled << " ms over "
              << offsets.size() << " bursts\n";
    EXPECT_GE(*low, settled - tolerance);
    EXPECT_LE(*high, settled + tolerance);
    for (const auto& burst : microphone) {
        EXPECT_TRUE(burst.whole) << "a hole in the microphone burst at " << static_cast<double>(burst.onset) / kRate << " s";
    }
    for (const auto& burst : speakerBursts) {
        EXPECT_TRUE(burst.whole) << "a hole in the speaker burst at " << static_cast<double>(burst.onset) / kRate << " s";
    }
    const auto [speakerLow, speakerHigh] = std::minmax_element(speakerSettled.begin(), speakerSettled.end());
    EXPECT_LE((*speakerHigh - *speakerLow) / 16, 2.0) << "the speaker bursts keep the mix's clock";
    EXPECT_TRUE(log.linesContaining("drift correction reached its limit").empty());
    EXPECT_TRUE(log.linesContaining("pending microphone audio reached").empty());
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, MicrophoneDriftRealAudioTest, ::testing::Values(2000.0, -2000.0),
                         [](const ::testing::TestParamInfo<double>& param) {
                             return std::string(param.param > 0 ? "MicrophoneFasterByPoint2Percent"
                                                               : "MicrophoneSlowerByPoint2Percent");
                         });
