// The mixed pipeline over the real microphone and system-audio pipelines, on
// a private PulseAudio server started by each test.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <iostream>
#include <sstream>
#include <thread>

#include "capture/AudioCapturePipeline.h"
#include "capture/DefaultAudioDeviceMonitor.h"
#include "capture/MixedAudioCapturePipeline.h"
#include "capture/SystemAudioCapturePipeline.h"
#include "core/Log.h"
#include "platform/audio/PulseAudioPlatform.h"
#include "testsupport/PulseAudioDaemon.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::PulseAudioDaemon;
using State = CompanionNativeCaptureState;

namespace {

// Polls every 20 ms until the limit. The conditions passed in take the fixture's mutex themselves,
// so the caller must not hold it: std::mutex cannot be locked twice by one thread.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Goertzel power of one frequency over 16 kHz samples.
double powerAt(const std::vector<std::int16_t>& samples, double hz) {
    // Twice the cosine of the phase step per sample. For 1100 Hz the step is 2π × 1100 / 16000 ≈
    // 0.432 rad, which gives about 1.816.
    const double coefficient = 2 * std::cos(2 * M_PI * hz / 16000.0);
    double previous = 0, beforePrevious = 0;
    for (auto sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    // The squared magnitude follows from the last two filter states, with no complex arithmetic.
    // It grows with the length of the input, so only powers taken over the same window can be
    // compared.
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

// Each test runs once per audio server kind. The pipeline's callbacks append everything they
// report to the vectors below, and the tests poll those through the locking helpers.
class MixedRealAudioTest : public ::testing::TestWithParam<kestova::testing::AudioServerKind> {
protected:
    void SetUp() override {
        daemon.addNullSink("headphones");  // before the start, so only the switch below is a change
        pipeline = MixedAudioCapturePipeline::make(
            scheduler, AudioCapturePipeline::make(scheduler, platform),
            [this] {
                ++micsMade;
                return AudioCapturePipeline::make(scheduler, platform);
            },
            SystemAudioCapturePipeline::make(scheduler, platform),
            DefaultAudioDeviceMonitor::make(scheduler, platform));
        pipeline->onSamples = [this](const PcmChunk& chunk) {
            std::lock_guard guard(lock);
            arrivals.push_back(std::chrono::steady_clock::now());
            // Joins two bytes, low byte first: 0x34, 0x12 become 0x1234 = 4660. An odd byte at the
            // end of a chunk would be left out.
            for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
                samples.push_back(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8)));
            }
            // Recorded under the same lock as the arrival time, so arrivals and chunkEnds have
            // equal length and entry i of both describes the same chunk.
            chunkEnds.push_back(samples.size());
        };
        pipeline->onCaptureStateChanged = [this](State state) {
            std::lock_guard guard(lock);
            states.push_back(state);
        };
        pipeline->onMicrophoneWarningChanged = [this](MicrophoneWarning warning) {
            std::lock_guard guard(lock);
            warnings.push_back(warning);
        };
    }

    // Empty until a first report. Waiting for MicrophoneWarning::none therefore waits until the
    // pipeline has really said so, and does not pass on silence.
    std::optional<MicrophoneWarning> lastWarning() {
        std::lock_guard guard(lock);
        if (warnings.empty()) return std::nullopt;
        return warnings.back();
    }
    std::vector<MicrophoneWarning> reportedWarnings() {
        std::lock_guard guard(lock);
        return warnings;
    }

    void TearDown() override {
        // The pointer is null if SetUp ended before the pipeline was made.
        if (pipeline) pipeline->stop();
    }

    std::size_t sampleCount() {
        std::lock_guard guard(lock);
        return samples.size();
    }
    State lastState() {
        std::lock_guard guard(lock);
        // Before any report this yields failed, so a wait for streaming cannot pass early. A
        // caller cannot tell it from a failure that was reported.
        return states.empty() ? State::failed : states.back();
    }
    // The next second of mixed audio.
    std::vector<std::int16_t> nextSecond() {
        // Counting starts at the call, so audio already received is left out. 16000 samples are
        // one second at 16 kHz.
        const std::size_t from = sampleCount();
        EXPECT_TRUE(waitFor([&] { return sampleCount() >= from + 16000; }, 10s));
        std::lock_guard guard(lock);
        // A failed EXPECT does not leave the function, so after a timeout fewer samples may be
        // there. The bound then shortens the result instead of reading past the end.
        return std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                         samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), from + 16000)));
    }
    // The longest silence in the output since `from`, and when it ended.
    std::pair<std::chrono::milliseconds, std::chrono::steady_clock::time_point> longestGapSince(
        std::chrono::steady_clock::time_point from) {
        std::lock_guard guard(lock);
        std::chrono::milliseconds longest{0};
        std::chrono::steady_clock::time_point end{};
        // Starts at 1 because a gap needs an earlier arrival. A gap counts if it ends at or after
        // `from`, and then in full: with `from` at 100 ms and arrivals at 90, 110 and 400 ms the
        // gaps are 20 and 290, and the result is 290 ms ending at 400. With no gap the end is the
        // clock's epoch.
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            if (arrivals[i] < from) continue;
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]);
            if (gap > longest) {
                longest = gap;
                end = arrivals[i];
            }
        }
        return {longest, end};
    }
    // How long the speaker tone was missing from the output after `from`:
    // from the first 100 ms without it to the first 100 ms with it again.
    std::optional<std::chrono::milliseconds> speakerToneMissingSince(std::chrono::steady_clock::time_point from) {
        std::lock_guard guard(lock);
        std::optional<std::chrono::steady_clock::time_point> lostAt;
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            // 1600 samples are 100 ms at 16 kHz. Chunks that arrive before that much audio exists
            // have no full window and are passed over.
            if (arrivals[i] < from || chunkEnds[i] < 1600) continue;
            const std::vector<std::int16_t> window(samples.begin() + static_cast<std::ptrdiff_t>(chunkEnds[i] - 1600),
                                                   samples.begin() + static_cast<std::ptrdiff_t>(chunkEnds[i]));
            // The tone counts as heard at more than 100 times the power at 1100 Hz, which serves
            // as the noise floor. The added 1 keeps that floor above zero, so a window of pure
            // zeros gives 0 > 100, not heard.
            const bool heard = powerAt(window, daemon.tones().speakerHz) > 100 * (powerAt(window, 1100) + 1);
            if (!heard && !lostAt) lostAt = arrivals[i];
            // Lost at 300 ms and heard again at 1700 ms gives 1400 ms. Only the first loss is
            // measured.
            if (heard && lostAt) return std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - *lostAt);
        }
        // Either the tone was never lost, or it was lost and had not come back by the last chunk.
        return std::nullopt;
    }
    // Both tones stand far above a frequency neither plays.
    void expectBothTones(const std::vector<std::int16_t>& second) {
        // The added 1 makes the limit at least 100, so a silent second cannot pass.
        const double floor = powerAt(second, 1100) + 1;
        EXPECT_GT(powerAt(second, daemon.tones().microphoneHz), 100 * floor);
        EXPECT_GT(powerAt(second, daemon.tones().speakerHz), 100 * floor);
    }

    // Playback streams connected to the named sink.
    int sinkInputsOn(const std::string& sink) {
        // The list of streams names its sinks by index only, so the name is first looked up in the
        // list of sinks. A sink line "1 speaker" and a stream line "7 1" make one stream on
        // "speaker".
        auto sinks = daemon.pactl({"list", "short", "sinks"});
        auto inputs = daemon.pactl({"list", "short", "sink-inputs"});
        // A count that can never be right, so a failed pactl call is not taken for a sink without
        // streams.
        if (!sinks || !inputs) return -1;
        std::string index;
        std::istringstream sinkLines(*sinks);
        for (std::string line; std::getline(sinkLines, line);) {
            std::istringstream fields(line);
            std::string id, name;
            fields >> id >> name;
            if (name == sink) index = id;
        }
        int count = 0;
        std::istringstream inputLines(*inputs);
        for (std::string line; std::getline(inputLines, line);) {
            std::istringstream fields(line);
            std::string id, sinkIndex;
            fields >> id >> sinkIndex;
            // An unknown sink leaves the index empty. Without the first test a line lacking a
            // second field would match it; with it the count is 0.
            if (!index.empty() && sinkIndex == index) ++count;
        }
        return count;
    }

    // Declared first, so it is constructed before the platform and the pipeline, and destroyed
    // after them.
    PulseAudioDaemon daemon{GetParam()};
    std::shared_ptr<PulseAudioPlatform> platform = std::make_shared<PulseAudioPlatform>();
    Scheduler& scheduler = SystemScheduler::shared();
    CapturedLog log;
    std::mutex lock;
    std::vector<std::int16_t> samples;
    std::vector<State> states;
    std::vector<MicrophoneWarning> warnings;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::size_t> chunkEnds;  // sample count after each arrival
    std::atomic<int> micsMade{0};
    // Declared last and so destroyed first: the fixture's reference goes while the mutex and the
    // vectors its callbacks use still exist.
    std::shared_ptr<MixedAudioCapturePipeline> pipeline;
};

}  // namespace

TEST_P(MixedRealAudioTest, MixesTheSpeakerAndTheMicrophoneTones) {
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return lastState() == State::streaming; }, 30s));
    nextSecond();  // past the converters' start
    expectBothTones(nextSecond());
    pipeline->stop();
    // Read after stop() has returned. Nothing may be added in the 300 ms that follow.
    const auto atStop = sampleCount();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sampleCount(), atStop);
}

TEST_P(MixedRealAudioTest, ASwitchOfTheDefaultSinkRestartsBothSourcesAndStreamingResumes) {
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return lastState() == State::streaming; }, 30s));

    // The speaker tone is one playback stream. Its place before the switch is checked so that the
    // later counts, 1 on "headphones" and 0 here, show that it moved.
    ASSERT_EQ(sinkInputsOn(PulseAudioDaemon::kSpeakerSink), 1);
    const auto changedAt = std::chrono::steady_clock::now();
    daemon.setDefaultSink("headphones");
    const std::string changed = "MacCompanionApp: audio device changed; restarting microphone and system-audio capture";
    ASSERT_TRUE(waitFor([&] { return log.count(changed) == 1; }, 10s));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard guard(lock);
        // Waits for the number of states and not for streaming, because the last state is still
        // streaming just after the switch, before recovery has begun.
        return states.size() >= 4;
    }, 30s));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming, State::recovering, State::streaming}));
    }
    // Playback streams follow the default sink, so the speaker tone now plays
    // into "headphones" and the old sink is silent: hearing it again shows the
    // system audio was restarted on the new default sink.
    ASSERT_TRUE(waitFor([&] { return sinkInputsOn("headphones") == 1; }, 5s));
    EXPECT_EQ(sinkInputsOn(PulseAudioDaemon::kSpeakerSink), 0);
    nextSecond();
    expectBothTones(nextSecond());
    // Checked again two seconds of audio later: moving the tone and restarting the sources must
    // not have set off another restart.
    EXPECT_EQ(log.count(changed), 1u);
    EXPECT_EQ(micsMade, 1) << "the microphone source was replaced";
    // Printed for information only. No limit is set on how long the tone may be missing, and a
    // tone never lost prints 0.
    const auto missing = speakerToneMissingSince(changedAt);
    std::cout << "default sink change: longest gap between chunks " << longestGapSince(changedAt).first.count()
              << " ms, speaker tone missing for " << (missing ? missing->count() : 0) << " ms\n";
}

TEST_P(MixedRealAudioTest, AMicrophoneMutedAtItsSourceStreamsTheSpeakerAloneUntilUnmuted) {
    ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "1"}));
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return lastState() == State::streaming; }, 30s));
    EXPECT_EQ(log.count("MacCompanionApp: microphone is muted at its source; it joins the stream when unmuted"), 1u);
    // Drops the first second, so that only settled audio is measured.
    nextSecond();
    const auto muted = nextSecond();
    const double floor = powerAt(muted, 1100) + 1;
    EXPECT_GT(powerAt(muted, daemon.tones().speakerHz), 100 * floor);
    // The limit is 10 times the floor, where a tone that is present has to exceed 100 times. The
    // space between the two keeps stray noise from deciding the result.
    EXPECT_LT(powerAt(muted, daemon.tones().microphoneHz), 10 * floor);

    ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "0"}));
    // This second may still hold audio from before the unmute, so the tones are looked for in the
    // one after it.
    nextSecond();
    expectBothTones(nextSecond());
    EXPECT_EQ(micsMade, 0) << "no recovery was needed";
    EXPECT_TRUE(log.linesContaining("missing microphone samples").empty());
}

TEST_P(MixedRealAudioTest, AMicrophoneThatIsNotMutedButSilentStillHoldsTheStreamBack) {
    // Volume 0 records zeros without the mute flag: nothing says the silence
    // is meant, so it counts as a capture that does not work.
    daemon.setSourceVolumePercent(PulseAudioDaemon::kMicrophoneSource, 0);
    ASSERT_TRUE(pipeline->start());
    // Both checks expect that nothing happens, so the test has to let a fixed time pass instead of
    // waiting for a condition.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sampleCount(), 0u);
    EXPECT_EQ(lastState(), State::starting);
}

TEST_P(MixedRealAudioTest, StreamingResumesSoonAfterTheAudioServerRestarts) {
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return lastState() == State::streaming; }, 30s));
    nextSecond();
    const auto killedAt = std::chrono::steady_clock::now();
    daemon.kill();
    std::this_thread::sleep_for(1s);
    daemon.start();
    const auto backAt = std::chrono::steady_clock::now();
    // Taken once the server is back, so the wait below asks for more than a second of new audio
    // and cannot be met by what was recorded before the kill.
    const auto before = sampleCount();
    ASSERT_TRUE(waitFor([&] { return sampleCount() > before + 16000; }, 40s)) << "no audio after the restart";
    // The outage is at least the one second slept above, so it should be the longest gap. Its end
    // is the first chunk after it, and the time from the server's return to that chunk is the
    // recovery time printed.
    const auto [gap, resumedAt] = longestGapSince(killedAt);
    const auto afterBack = std::chrono::duration_cast<std::chrono::milliseconds>(resumedAt - backAt);
    std::cout << "audio server restart: longest gap between chunks " << gap.count() << " ms, " << afterBack.count()
              << " ms after the server was back\n";
    expectBothTones(nextSecond());

    // Device changes are still heard on the restarted server.
    ASSERT_TRUE(waitFor([&] { return log.contains("MacCompanionApp: observing default device changes again"); }, 10s));
    const std::string changed = "MacCompanionApp: audio device changed; restarting microphone and system-audio capture";
    // The restart may itself have been logged as a device change, so the next one is counted from
    // here and not from zero.
    const auto changesBefore = log.count(changed);
    daemon.addNullSink("earphones");
    daemon.setDefaultSink("earphones");
    EXPECT_TRUE(waitFor([&] { return log.count(changed) == changesBefore + 1; }, 10s));
}

// GoogleTest pairs tests with parameters when it initializes, not at this line, so the tests
// defined further down run for each server kind too.
INSTANTIATE_TEST_SUITE_P(AudioServers, MixedRealAudioTest,
                         ::testing::ValuesIn(kestova::testing::allAudioServerKinds()),
                         kestova::testing::audioServerTestName);

TEST_P(MixedRealAudioTest, AMicrophoneMutedWhileStreamingIsWarnedOfUntilUnmuted) {
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return lastState() == State::streaming; }, 30s));
    // The all-clear has to be reported before the mute. Otherwise the exact sequence checked at
    // the end could lack its first entry.
    ASSERT_TRUE(waitFor([&] { return lastWarning() == MicrophoneWarning::none; }, 5s));

    ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "1"}));
    ASSERT_TRUE(waitFor([&] { return lastWarning() == MicrophoneWarning::muted; }, 5s));
    EXPECT_EQ(log.count("MacCompanionApp: microphone is muted at its source; it joins the stream when unmuted"), 1u);

    ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "0"}));
    ASSERT_TRUE(waitFor([&] { return lastWarning() == MicrophoneWarning::none; }, 5s));
    // The whole history is compared, so a warning repeated without a change would fail the test as
    // well.
    EXPECT_EQ(reportedWarnings(),
              (std::vector<MicrophoneWarning>{MicrophoneWarning::none, MicrophoneWarning::muted, MicrophoneWarning::none}));
    EXPECT_EQ(micsMade, 0) << "the stream went on as it was";
}

TEST_P(MixedRealAudioTest, AnOutputsMonitorAsTheDefaultInputIsWarnedOfAsNoMicrophone) {
    // PulseAudio gives each sink a source that records what it plays, named after the sink with
    // ".monitor" added.
    const std::string monitor = std::string(PulseAudioDaemon::kSpeakerSink) + ".monitor";
    daemon.setDefaultSource(monitor);
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return lastWarning() == MicrophoneWarning::noMicrophone; }, 30s));
    EXPECT_EQ(log.count("MacCompanionApp: the default input " + monitor +
                        " is the monitor of an output; no microphone is recorded"),
              1u);
    // The stream is what it always was: the speaker, taken twice.
    ASSERT_TRUE(waitFor([&] { return lastState() == State::streaming; }, 30s));
    // Checked only once streaming has begun: the start of the stream must neither clear the
    // warning nor report it again.
    EXPECT_EQ(reportedWarnings(), std::vector<MicrophoneWarning>{MicrophoneWarning::noMicrophone});
}

TEST_P(MixedRealAudioTest, AMicrophoneAtDigitalZeroForTenSecondsWhileStreamingIsWarnedOfAsSilent) {
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return lastState() == State::streaming; }, 30s));
    ASSERT_TRUE(waitFor([&] { return lastWarning() == MicrophoneWarning::none; }, 5s));

    // Volume 0 records zeros without the mute flag.
    const auto silencedAt = std::chrono::steady_clock::now();
    // The clock was read before this call, so the measured time includes the time the command
    // takes and can only come out longer than the silence itself.
    daemon.setSourceVolumePercent(PulseAudioDaemon::kMicrophoneSource, 0);
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(lastWarning(), MicrophoneWarning::none) << "too early";
    // With the 8 s already slept, the warning has to appear between about 8 and 16 s after the
    // volume went to 0. The check below narrows the lower end to 10 s - 250 ms = 9.75 s.
    ASSERT_TRUE(waitFor([&] { return lastWarning() == MicrophoneWarning::silent; }, 8s));
    // The run is dated from its first zero chunk less that chunk's length, and
    // a server may hand over audio in bursts: up to a burst before 10 s here.
    const auto after = std::chrono::steady_clock::now() - silencedAt;
    EXPECT_GE(after, 10s - 250ms);
    EXPECT_EQ(log.count("MacCompanionApp: microphone delivered only digital silence for 10 s"), 1u);

    // Sound alone has to clear the warning: nothing is restarted here, and the last entry of the
    // history must be none again.
    daemon.setSourceVolumePercent(PulseAudioDaemon::kMicrophoneSource, 100);
    ASSERT_TRUE(waitFor([&] { return lastWarning() == MicrophoneWarning::none; }, 5s));
    EXPECT_EQ(reportedWarnings(), (std::vector<MicrophoneWarning>{MicrophoneWarning::none, MicrophoneWarning::silent,
                                                                  MicrophoneWarning::none}));
    EXPECT_EQ(log.count("MacCompanionApp: microphone delivers sound again"), 1u);
}
