/*
 * Runs the capture pipeline on virtual time against fake sources and a fake device monitor, and
 * checks its output, states, log lines and the queues its source calls run on. A test sets the
 * shared signals, calls build() and then start(), and moves time with advanceTo(); the fakes read
 * the signals at each tick, so changing one mid-test makes a source stall, fall silent or come
 * back. Tests that leave the signals empty push single chunks by hand with deliver(). Due times
 * are often pinned by looking 10 ms before and 10 ms after them.
 */
#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "capture/MixedAudioCapturePipeline.h"
#include "capture/tests/PcmTestChunks.h"
#include "core/Log.h"
#include "core/RepeatingTimer.h"
#include "core/VirtualScheduler.h"

using namespace kestova;
using namespace std::chrono_literals;
using State = CompanionNativeCaptureState;

using kestova::test::constant;
using kestova::test::pcm;

namespace {

// These labels are compared with the names the fake sources record, which shows the path a call
// took: an ordinary start, a replacement start or the retirement of an old microphone.
const std::string kMixQueue = "MacCompanionApp.MixedAudioCapturePipeline";
const std::string kSourceStartQueue = kMixQueue + ".SourceStart";
const std::string kMicStartQueue = kMixQueue + ".MicrophoneStart";
const std::string kReplacementStartQueue = kMixQueue + ".ReplacementStart";
const std::string kRetiredMicQueue = kMixQueue + ".RetiredMic";

const std::string kDeviceChanged =
    "MacCompanionApp: audio device changed; restarting microphone and system-audio capture";
const std::string kReplacingMic =
    "MacCompanionApp: replacing stalled microphone capture while preserving system-audio tap";

// The budget of seven is part of the text, so recoveryLine("microphone", 2) ends in "2/7" and pins
// both the attempt and the limit.
std::string recoveryLine(const std::string& missing, int attempt) {
    return "MacCompanionApp: missing " + missing + " samples; attempting capture recovery " +
           std::to_string(attempt) + "/7";
}


PcmChunk concat(PcmChunk a, const PcmChunk& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A call made straight from the test body has no current queue and is recorded as "test", so it
// can't be mistaken for one from a pipeline queue.
std::string currentQueueLabel() {
    return TaskQueue::current() ? TaskQueue::current()->label() : "test";
}

// A capture source on virtual time. Its start() blocks (in virtual time) for
// startDuration; while running it delivers `signal()` every 100 ms from a
// queue of its own, as a real source does from its capture queue.
class FakeSource final : public AudioSampleSource {
public:
    FakeSource(VirtualScheduler& scheduler, std::string name)
        : scheduler_(scheduler), queue_(scheduler.makeSerialQueue("fake." + name)) {}

    bool startSucceeds = true;
    std::deque<bool> nextStartOutcomes;  // consumed first, then startSucceeds
    std::chrono::nanoseconds startDuration{0};
    std::function<PcmChunk()> signal;  // an empty chunk: the source delivers nothing
    std::function<bool()> muted;        // muted at the audio server
    std::shared_ptr<TaskQueue> ownStartQueue;  // as a real microphone's lifecycle queue

    int startCalls = 0;
    int stopCalls = 0;
    std::vector<std::string> startQueues;
    // In call order, so back() is the latest stop. Earlier entries can come from the stop the
    // pipeline makes before it starts a source.
    std::vector<std::string> stopQueues;
    std::vector<std::tuple<int, float, float>> configurations;
    bool running = false;

    void configure(int bufferSize, float micGain, float systemAudioGain) override {
        configurations.emplace_back(bufferSize, micGain, systemAudioGain);
    }

    // The call is recorded before the wait and the outcome is read after it, so a test can still
    // change the outcome while the start blocks. A failed start returns before it touches running
    // or the timer.
    bool start() override {
        ++startCalls;
        startQueues.push_back(currentQueueLabel());
        if (startDuration.count() > 0) scheduler_.clock().sleepFor(startDuration);
        bool succeeds = startSucceeds;
        if (!nextStartOutcomes.empty()) {
            succeeds = nextStartOutcomes.front();
            nextStartOutcomes.pop_front();
        }
        if (!succeeds) return false;
        running = true;
        timer_.start(queue_, 100ms, 100ms, [this] {
            // A tick whose signal gives an empty chunk delivers nothing but leaves the timer
            // going, so a stalled source delivers again as soon as its signal returns.
            if (!running || !signal) return;
            if (auto chunk = signal(); !chunk.empty()) deliver(chunk);
        });
        return true;
    }

    bool isMutedAtSource() const override { return muted && muted(); }
    std::shared_ptr<TaskQueue> startQueue() const override { return ownStartQueue; }

    void stop() override {
        ++stopCalls;
        stopQueues.push_back(currentQueueLabel());
        running = false;
        timer_.cancel();
    }

    // The source's stream died, reported from the source's queue.
    void lose() {
        // The handler is looked up when the task runs, not when lose() is called, so one that was
        // cleared or replaced in between is not called.
        queue_->async([this] {
            if (onCaptureLost) onCaptureLost();
        });
    }

    // One chunk from the source's queue, whether or not it runs.
    void deliver(PcmChunk chunk) {
        // The chunk moves into the task because delivery comes later, after this call has
        // returned. The running flag is not checked, which lets tests send chunks still in flight
        // from a stopped or retired source.
        queue_->async([this, chunk = std::move(chunk)] {
            if (onSamples) onSamples(chunk);
        });
    }

private:
    VirtualScheduler& scheduler_;
    std::shared_ptr<TaskQueue> queue_;
    RepeatingTimer timer_;
};

class FakeDeviceMonitor final : public AudioDeviceMonitoring {
public:
    explicit FakeDeviceMonitor(VirtualScheduler& scheduler) : queue_(scheduler.makeSerialQueue("fake.monitor")) {}

    int startCalls = 0;
    int stopCalls = 0;

    void start() override { ++startCalls; }
    void stop() override { ++stopCalls; }

    void changeDefaultInput() {
        // Reported from the monitor's own queue, so the pipeline hears of a device change off its
        // mix queue, as it does with source callbacks.
        queue_->async([this] {
            if (onDefaultInputChanged) onDefaultInputChanged();
        });
    }
    void changeDefaultOutput() {
        queue_->async([this] {
            if (onDefaultOutputChanged) onDefaultOutputChanged();
        });
    }

private:
    std::shared_ptr<TaskQueue> queue_;
};

// Each tone has 64 samples, or 128 bytes. The levels add up, 1000 + 2000 = 3000, so a chunk's
// value tells what went into it: 2000 is system audio with silence, 3000 is both sources.
const PcmChunk kMicTone = constant(1000, 64);
const PcmChunk kSpeakerTone = constant(2000, 64);
const PcmChunk kMixedTone = constant(3000, 64);
const PcmChunk kSilence = constant(0, 64);

}  // namespace

class MixedAudioCapturePipelineTest : public ::testing::Test {
protected:
    // Uptime is never zero on a real machine, and a zero time counts as none.
    MixedAudioCapturePipelineTest() { scheduler.advanceBy(1s); }

    enum class SystemAudio { present, absent };

    // Tests that build several pipelines in a loop clear mics first: the pipeline is given
    // mics.front() while mic() returns mics.back(), and only from an empty list are these the same
    // source. With SystemAudio::absent the source pointer stays null and is passed on as such.
    void build(SystemAudio systemAudio = SystemAudio::present,
               MixedAudioCapturePipeline::NowProvider nowProvider = {}) {
        if (systemAudio == SystemAudio::present) {
            systemAudioSource = std::make_shared<FakeSource>(scheduler, "systemAudio");
            systemAudioSource->signal = [this] { return systemAudioSignal; };
        }
        mics.push_back(makeMic());
        pipeline = MixedAudioCapturePipeline::make(
            scheduler, mics.front(),
            [this] {
                // Added to the list before it is returned, so mic() means the replacement from the
                // moment the pipeline asks for one.
                mics.push_back(makeMic());
                return mics.back();
            },
            systemAudioSource, monitor, std::move(nowProvider));
        pipeline->onSamples = [this](const PcmChunk& chunk) { output.push_back(chunk); };
        pipeline->onCaptureStateChanged = [this](State state) { states.push_back(state); };
        pipeline->onCaptureRecoveryExhausted = [this] { ++exhaustedCalls; };
    }

    // The signal and mute lambdas read the fixture's fields at each call, so a change reaches
    // microphones already made, retired ones included. Whether a start succeeds is copied here
    // instead, so micStartsSucceed has to be set before the microphone is made. Numbers follow the
    // list's size: from an empty list the first is mic1, its replacement mic2.
    std::shared_ptr<FakeSource> makeMic() {
        auto mic = std::make_shared<FakeSource>(scheduler, "mic" + std::to_string(mics.size() + 1));
        mic->signal = [this] { return micSignal; };
        mic->muted = [this] { return micMuted; };
        mic->startSucceeds = micStartsSucceed;
        // Left null otherwise, and the pipeline then starts the microphone on a start queue of its
        // own.
        if (micsHaveStartQueues) mic->ownStartQueue = scheduler.makeSerialQueue("fake.mic" + std::to_string(mics.size() + 1) + ".start");
        return mic;
    }

    // The current microphone source: the factory's newest.
    FakeSource& mic() { return *mics.back(); }

    void start() {
        EXPECT_TRUE(pipeline->start());
        scheduler.runUntilIdle();
        // Read after the sources have started, so time spent in a blocking start lies before zero:
        // after a start that took 6 s, advanceTo(1s) means 7 s after the call.
        startedAt = scheduler.elapsed();
    }

    // Runs virtual time up to `sinceStart` after start().
    void advanceTo(std::chrono::nanoseconds sinceStart) {
        // Counts from startedAt and not from the last call, so advanceTo(2s) after advanceTo(1s)
        // adds 1 s. Virtual time can't run back: an earlier moment fails here and leaves the clock
        // alone.
        ASSERT_GE(startedAt + sinceStart, scheduler.elapsed());
        scheduler.advanceBy(startedAt + sinceStart - scheduler.elapsed());
    }

    std::size_t linesWith(const std::string& fragment) const { return log.linesContaining(fragment).size(); }

    // Declared first so that it exists before the monitor, whose initializer needs it, and
    // outlives the fixture's sources, which keep a reference to it.
    VirtualScheduler scheduler;
    CapturedLog log;
    PcmChunk micSignal;
    bool micMuted = false;
    PcmChunk systemAudioSignal;
    bool micStartsSucceed = true;
    bool micsHaveStartQueues = false;
    std::shared_ptr<FakeDeviceMonitor> monitor = std::make_shared<FakeDeviceMonitor>(scheduler);
    std::vector<std::shared_ptr<FakeSource>> mics;
    std::shared_ptr<FakeSource> systemAudioSource;
    std::shared_ptr<MixedAudioCapturePipeline> pipeline;
    std::vector<PcmChunk> output;
    std::vector<State> states;
    int exhaustedCalls = 0;
    std::chrono::nanoseconds startedAt{0};
};

// Lifecycle

TEST_F(MixedAudioCapturePipelineTest, AMicrophoneWithAStartQueueOfItsOwnStartsThereEveryTime) {
    micsHaveStartQueues = true;
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    EXPECT_EQ(mic().startQueues, std::vector<std::string>{"fake.mic1.start"});
    EXPECT_EQ(systemAudioSource->startQueues, std::vector<std::string>{kSourceStartQueue});
    advanceTo(1s);
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming}));
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), kMixedTone);

    // Stopped, the microphone is retired and replaced; the new one starts on its own queue too.
    pipeline->stop();
    scheduler.runUntilIdle();
    start();
    ASSERT_EQ(mics.size(), 2u);
    EXPECT_EQ(mic().startQueues, std::vector<std::string>{"fake.mic2.start"});
    ASSERT_FALSE(mics.front()->stopQueues.empty());
    EXPECT_EQ(mics.front()->stopQueues.back(), kRetiredMicQueue);
}

TEST_F(MixedAudioCapturePipelineTest, StartsBothSourcesStreamsTheMixAndStopsCleanly) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    EXPECT_EQ(states, std::vector<State>{State::starting});
    EXPECT_EQ(monitor->startCalls, 1);
    EXPECT_EQ(systemAudioSource->startQueues, std::vector<std::string>{kSourceStartQueue});
    EXPECT_EQ(mic().startQueues, std::vector<std::string>{kMicStartQueue});

    advanceTo(1s);
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming}));
    // 1 s holds about ten ticks of 100 ms, and the first system-audio chunk may find nothing to
    // mix, hence a lower bound and not an exact count.
    ASSERT_GE(output.size(), 8u);
    for (const auto& chunk : output) EXPECT_EQ(chunk, kMixedTone);

    // A second start changes nothing.
    EXPECT_TRUE(pipeline->start());
    scheduler.runUntilIdle();
    EXPECT_EQ(systemAudioSource->startCalls, 1);
    EXPECT_EQ(states.size(), 2u);

    auto firstMic = mics.front();
    // The source has already been stopped once on the way to its start, so the stop below is
    // judged by the difference from this count.
    const int systemAudioStops = systemAudioSource->stopCalls;
    pipeline->stop();
    scheduler.runUntilIdle();
    EXPECT_EQ(states.size(), 2u) << "stop is not reported";
    EXPECT_EQ(monitor->stopCalls, 1);
    EXPECT_EQ(systemAudioSource->stopCalls, systemAudioStops + 1);
    EXPECT_EQ(systemAudioSource->stopQueues.back(), kMixQueue);
    EXPECT_EQ(firstMic->stopQueues.back(), kRetiredMicQueue) << "the old microphone is retired off the mix queue";
    ASSERT_EQ(mics.size(), 2u);
    // The replacement is configured with the values in force, here the defaults, since this test
    // never calls configure().
    EXPECT_EQ(mic().configurations.back(), std::make_tuple(32768, 1.0f, 1.0f));

    // Chunks still in flight from either source are not delivered.
    const auto delivered = output.size();
    firstMic->deliver(kMicTone);
    systemAudioSource->deliver(kSpeakerTone);
    scheduler.advanceBy(2s);
    EXPECT_EQ(output.size(), delivered);

    pipeline->stop();
    scheduler.runUntilIdle();
    EXPECT_EQ(mics.size(), 2u) << "a second stop does nothing";
    EXPECT_EQ(monitor->stopCalls, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MixedAudioCapturePipelineTest, EchoCancellationSaysAtEachEndOfARunWhetherItRan) {
    // A quiet microphone and a far end that plays nothing: nothing to cancel.
    const PcmChunk quiet = constant(1, 1600);
    // 1600 samples are 100 ms at 16 kHz, so chunks come at the pace of real audio. With
    // cancellation off the mix is 1 + 0, the microphone unchanged. With it on the audio comes out
    // later, so the two runs are compared by total length and not sample by sample.
    std::vector<PcmChunk> streams;
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        log.clear();
        output.clear();
        mics.clear();
        micSignal = quiet;
        systemAudioSignal = constant(0, 1600);
        build();
        pipeline->setEchoCancellation(enabled);
        start();
        advanceTo(2s);
        EXPECT_EQ(log.lines(), std::vector<std::string>{enabled ? "MacCompanionApp: echo cancellation on"
                                                                 : "MacCompanionApp: echo cancellation off"});
        ASSERT_GE(output.size(), 5u);
        if (!enabled) {
            EXPECT_EQ(output.back(), quiet);
        }
        PcmChunk stream;
        for (const auto& chunk : output) stream = concat(stream, chunk);
        streams.push_back(stream);
        pipeline->stop();
        scheduler.runUntilIdle();
        // With cancellation on, stop() adds a closing line; the far end played nothing, so it says
        // the canceller never engaged. With it off the opening line stays alone.
        if (enabled) {
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"MacCompanionApp: echo cancellation on",
                                                             "MacCompanionApp: echo cancellation never engaged"}));
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{"MacCompanionApp: echo cancellation off"});
        }
    }
    // The canceller changes no chunk's length.
    EXPECT_EQ(streams[0].size(), streams[1].size());
}

TEST_F(MixedAudioCapturePipelineTest, BothSourcesStartSideBySide) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    // One after the other these starts would take 500 ms; side by side the longer one sets the
    // time.
    systemAudioSource->startDuration = 300ms;
    mic().startDuration = 200ms;
    const auto before = scheduler.elapsed();
    EXPECT_TRUE(pipeline->start());
    scheduler.runUntilIdle();
    EXPECT_EQ(scheduler.elapsed() - before, 300ms) << "the slower start, not the sum of both";
    EXPECT_EQ(systemAudioSource->startCalls, 1);
    EXPECT_EQ(mic().startCalls, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MixedAudioCapturePipelineTest, RestartsAfterStopWithAFreshMicrophoneAndIgnoresTheRetiredOne) {
    build();
    start();
    pipeline->stop();
    // Called right behind stop(), without running the scheduler in between, so whatever the stop
    // has queued is still pending when the new start comes in.
    start();
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::starting}))
        << "the first state after a start is reported even if unchanged";
    auto retired = mics.front();
    // The first system-audio chunk only makes that source active. If the retired microphone's
    // chunk were taken, the next system-audio chunk would bring out a mix, so the empty output
    // shows it was dropped.
    systemAudioSource->deliver(kSpeakerTone);
    retired->deliver(kMicTone);  // live audio, but from the retired source
    scheduler.runUntilIdle();
    systemAudioSource->deliver(kSpeakerTone);
    scheduler.runUntilIdle();
    EXPECT_TRUE(output.empty());

    // From the current microphone the same chunk counts: it stays pending until the next
    // system-audio chunk takes it, 1000 + 2000 = 3000.
    mic().deliver(kMicTone);
    scheduler.runUntilIdle();
    systemAudioSource->deliver(kSpeakerTone);
    scheduler.runUntilIdle();
    EXPECT_EQ(output, std::vector<PcmChunk>{kMixedTone});
}

TEST_F(MixedAudioCapturePipelineTest, ConfigureWhileStoppedOnlyStoresTheValues) {
    build();
    pipeline->configure(4096, 0.5f, 2.0f);
    scheduler.runUntilIdle();
    // Each source gets its own gain and 1.0 in place of the other's: 0.5 goes to the microphone,
    // 2.0 to the system audio.
    EXPECT_EQ(mic().configurations.back(), std::make_tuple(4096, 0.5f, 1.0f));
    EXPECT_EQ(systemAudioSource->configurations.back(), std::make_tuple(4096, 1.0f, 2.0f));
    EXPECT_EQ(mic().startCalls + systemAudioSource->startCalls, 0);
    EXPECT_TRUE(states.empty());

    // A replacement microphone gets the stored values.
    start();
    pipeline->stop();
    EXPECT_EQ(mic().configurations, (std::vector<std::tuple<int, float, float>>{{4096, 0.5f, 1.0f}}));
}

TEST_F(MixedAudioCapturePipelineTest, ConfigureWhileRunningRestartsBothSourcesAndRecovers) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(1s);
    ASSERT_EQ(states.back(), State::streaming);

    // Unlike a stop, this keeps the microphone object, so its start count goes from 1 to 2, and
    // the system audio starts on the ordinary start queue again. As audio had been streaming, the
    // state is recovering until the restarted sources give a mix.
    pipeline->configure(8192, 0.25f, 0.75f);
    scheduler.runUntilIdle();
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming, State::recovering}));
    EXPECT_EQ(mic().configurations.back(), std::make_tuple(8192, 0.25f, 1.0f));
    EXPECT_EQ(systemAudioSource->configurations.back(), std::make_tuple(8192, 1.0f, 0.75f));
    EXPECT_EQ(systemAudioSource->startQueues, (std::vector<std::string>{kSourceStartQueue, kSourceStartQueue}));
    EXPECT_EQ(mic().startCalls, 2) << "the same microphone source is restarted";

    advanceTo(2s);
    EXPECT_EQ(states.back(), State::streaming);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MixedAudioCapturePipelineTest, WithoutASystemAudioSourceStartFails) {
    micSignal = kMicTone;
    build(SystemAudio::absent);
    // The missing source is noticed within start() itself, hence the false. The microphone gets
    // one stop but no start, and exhaustion is reported although no source was tried.
    EXPECT_FALSE(pipeline->start());
    scheduler.runUntilIdle();
    EXPECT_EQ(states, std::vector<State>{State::failed});
    EXPECT_EQ(exhaustedCalls, 1);
    EXPECT_EQ(mic().startCalls, 0);
    EXPECT_EQ(mic().stopCalls, 1);
    EXPECT_TRUE(output.empty());
}

TEST_F(MixedAudioCapturePipelineTest, ASourceThatCannotStartFailsTheCapture) {
    struct Case {
        bool systemAudioStarts, micStarts;
        std::string line;
        int micStartCalls;
    };
    const Case cases[] = {
        // The microphone starts alongside; without system audio it is stopped again.
        {false, true, "MacCompanionApp: failed to restart system-audio capture after retries", 1},
        {true, false, "MacCompanionApp: failed to restart microphone capture after retries", 1},
        {false, false, "MacCompanionApp: failed to restart system-audio capture after retries", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mics.clear();
        states.clear();
        exhaustedCalls = 0;
        log.clear();
        // Set before build(), which copies it into the microphone. The system-audio outcome has to
        // wait until after, because that source is made in there.
        micStartsSucceed = c.micStarts;
        build();
        systemAudioSource->startSucceeds = c.systemAudioStarts;
        // The microphone's start ends at once, the system audio's after 6 s. In the first row the
        // microphone is already running when the failure comes and has to be stopped; in the last
        // both fail, yet only the system-audio line is logged.
        systemAudioSource->startDuration = 6s;  // seven attempts with pauses
        start();
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(states, (std::vector<State>{State::starting, State::failed}));
        EXPECT_EQ(exhaustedCalls, 1);
        EXPECT_EQ(mic().startCalls, c.micStartCalls);
        EXPECT_FALSE(mic().running);
        pipeline->stop();
    }
}

TEST_F(MixedAudioCapturePipelineTest, SupersededStartsAreIgnored) {
    build();
    // Starts block for 3 s, and the one listed failure goes to the first to finish. The restart at
    // 1 s makes that start out of date, so its failure at 3 s must bring no log line, state or
    // exhaustion. The second start finds the list empty and succeeds.
    systemAudioSource->startDuration = 3s;
    systemAudioSource->nextStartOutcomes = {false};
    // The test's own actions, due while a source start blocks.
    auto testQueue = scheduler.makeSerialQueue("test");

    // A restart while the first start is still blocked: its failure is stale.
    testQueue->asyncAfter(1s, [&] { pipeline->configure(4096, 1.0f, 1.0f); });
    start();
    scheduler.advanceBy(1s);  // before any health check can act
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(exhaustedCalls, 0);
    EXPECT_EQ(systemAudioSource->startCalls, 2);
    // Each request starts the microphone while it is current (at 0 s and at
    // 1 s); the stale system-audio failure does not stop the current one.
    EXPECT_EQ(mic().startCalls, 2);
    EXPECT_TRUE(mic().running);
    EXPECT_EQ(states, (std::vector<State>{State::starting}));

    // A stop while a start is blocked: nothing of it takes effect.
    pipeline->stop();
    systemAudioSource->nextStartOutcomes = {false};
    testQueue->asyncAfter(1s, [&] { pipeline->stop(); });
    start();
    scheduler.advanceBy(1s);  // before any health check can act
    EXPECT_TRUE(log.lines().empty());
    // By now mic() is the microphone made by the second stop, which no start has reached; the one
    // the blocked start was using has been retired.
    EXPECT_EQ(mic().startCalls, 0);
    EXPECT_EQ(exhaustedCalls, 0);
    // The second entry comes from the new start(). Neither the stop at 1 s nor the stale failure
    // after it adds a state.
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::starting}));
}

// Mixing and taking

TEST_F(MixedAudioCapturePipelineTest, TakesAsManyMicrophoneBytesAsEachSystemAudioChunk) {
    struct Case {
        std::string name;
        PcmChunk micBytes;
        PcmChunk systemAudio;
        PcmChunk expected;
        PcmChunk expectedNext;  // for a second chunk of the same system audio
    };
    // counting(100) gives 50 samples with the values 1 to 50, so a sample's place can be told
    // after the chunk is split.
    auto counting = [](std::size_t bytes) {
        std::vector<int> samples;
        for (std::size_t i = 0; i < bytes / 2; ++i) samples.push_back(static_cast<int>(i) + 1);
        return pcm(samples);
    };
    // Decodes the little-endian byte pairs and adds value to each sample, which is the mix
    // expected with constant system audio: plus(first64, 1000) runs from 1001 to 1032.
    auto plus = [](const PcmChunk& a, int value) {
        PcmChunk out;
        for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
            const auto sample = static_cast<std::int16_t>(a[i] | (a[i + 1] << 8));
            const auto more = pcm({sample + value});
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    };
    const PcmChunk hundred = counting(100);
    // 64 bytes are 32 samples, 1 to 32, as long as one system-audio chunk of this row. The other
    // 36 bytes are 18 samples, 33 to 50; the second take needs 14 samples of silence to reach 32
    // again.
    const PcmChunk first64(hundred.begin(), hundred.begin() + 64);
    const PcmChunk last36(hundred.begin() + 64, hundred.end());
    const PcmChunk thirty = counting(30);
    // 30 pending bytes are 15 samples, so 17 come out as plain system audio. In the 3-byte row
    // 0x10, 0x00 is the sample 16 and the lone 0x55 is dropped, so the second sample is padded
    // with zero. In the saturation row 30000 + 10000 is held at 32767, -30000 - 10000 at -32768,
    // and 100 - 300 gives -200.
    const Case cases[] = {
        {"100 pending, 64 taken, 36 left", hundred, constant(1000, 32), plus(first64, 1000),
         concat(plus(last36, 1000), constant(1000, 14))},
        {"30 pending, padded with 34 zero bytes", thirty, constant(1000, 32),
         concat(plus(thirty, 1000), constant(1000, 17)), constant(1000, 32)},
        {"3-byte chunk trimmed to one sample", PcmChunk{0x10, 0x00, 0x55}, constant(0, 2), pcm({0x10, 0}),
         constant(0, 2)},
        {"saturation", pcm({30000, -30000, 100}), pcm({10000, -10000, -300}), pcm({32767, -32768, -200}),
         pcm({10000, -10000, -300})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mics.clear();
        output.clear();
        build();
        start();
        systemAudioSource->deliver(c.systemAudio);  // makes the system audio active; nothing to mix yet
        scheduler.runUntilIdle();
        mic().deliver(c.micBytes);
        scheduler.runUntilIdle();
        systemAudioSource->deliver(c.systemAudio);
        scheduler.runUntilIdle();
        systemAudioSource->deliver(c.systemAudio);
        scheduler.runUntilIdle();
        EXPECT_EQ(output, (std::vector<PcmChunk>{c.expected, c.expectedNext}));
        pipeline->stop();
    }
}

TEST_F(MixedAudioCapturePipelineTest, AMicrophoneOfOnlyZerosGivesNoOutputAndStaysStarting) {
    micSignal = kSilence;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    // Long enough for the health checks to replace the microphone more than once, yet short of the
    // whole budget. The state stays starting because no microphone has gone live; in these tests
    // recovering is seen only after streaming.
    advanceTo(30s);
    EXPECT_GE(systemAudioSource->startCalls, 1);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(states, std::vector<State>{State::starting});
}

TEST_F(MixedAudioCapturePipelineTest, AMicrophoneMutedAtItsSourceIsLiveButSilentAndJoinsWhenUnmuted) {
    micSignal = kSilence;
    // The chunks are the same zeros as in the test before. Only isMutedAtSource() tells the two
    // cases apart, and it keeps these zeros from counting as a missing microphone.
    micMuted = true;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(30s);
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming}));
    EXPECT_TRUE(log.lines().empty()) << "a muted microphone is not missing";
    EXPECT_EQ(mics.size(), 1u);
    // 30 s of ticks make about 300 chunks; 250 leaves room for the start.
    ASSERT_GE(output.size(), 250u);
    EXPECT_EQ(output.back(), kSpeakerTone) << "system audio mixed with the microphone's silence";

    micMuted = false;
    micSignal = kMicTone;
    advanceTo(31s);
    EXPECT_EQ(output.back(), kMixedTone);
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming}));
}

TEST_F(MixedAudioCapturePipelineTest, MicrophoneAudioIsDroppedWhileTheSystemAudioIsIdle) {
    struct Case {
        std::chrono::milliseconds gap;
        PcmChunk expected;
    };
    // The limit between active and idle lies between these two gaps. After 400 ms the pending 1000
    // is still there and is taken ahead of the 500. After 600 ms the 500 arrives while the system
    // audio is idle, so neither is mixed and the chunk comes out at 2000.
    const Case cases[] = {
        {400ms, constant(1000 + 2000, 64)},  // still active: the first chunk is mixed
        {600ms, kSpeakerTone},               // idle: the pending audio was emptied
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        mics.clear();
        output.clear();
        build();
        start();
        systemAudioSource->deliver(kSpeakerTone);
        scheduler.runUntilIdle();
        mic().deliver(kMicTone);
        scheduler.runUntilIdle();
        scheduler.advanceBy(c.gap);
        mic().deliver(constant(500, 64));
        scheduler.runUntilIdle();
        systemAudioSource->deliver(kSpeakerTone);
        scheduler.runUntilIdle();
        EXPECT_EQ(output, std::vector<PcmChunk>{c.expected});
        pipeline->stop();
    }
}

// Health checks and recovery

TEST_F(MixedAudioCapturePipelineTest, AZerosOnlyMicrophoneIsReplacedEveryTenSecondsUntilTheBudgetIsSpent) {
    micSignal = kSilence;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    std::vector<std::string> expectedLines;
    // Checks come every 5 s, and the one 5 s after a start or a recovery falls inside the settle
    // window and does nothing. Every second check acts, so the attempts come at 10 s, 20 s and so
    // on up to 70 s.
    for (int attempt = 1; attempt <= 7; ++attempt) {
        advanceTo(std::chrono::seconds(10 * attempt) - 10ms);
        EXPECT_EQ(log.lines(), expectedLines) << "attempt " << attempt;
        advanceTo(std::chrono::seconds(10 * attempt) + 10ms);
        expectedLines.push_back(recoveryLine("microphone", attempt));
        expectedLines.push_back(kReplacingMic);
        EXPECT_EQ(log.lines(), expectedLines);
        ASSERT_EQ(mics.size(), static_cast<std::size_t>(1 + attempt));
        EXPECT_EQ(mic().startQueues, std::vector<std::string>{kReplacementStartQueue});
        EXPECT_EQ(mics[mics.size() - 2]->stopQueues.back(), kRetiredMicQueue);
        EXPECT_EQ(systemAudioSource->startCalls, 1) << "the system audio keeps running";
        // This one stop belongs to the first start; a recovery that touched the system audio would
        // add another.
        EXPECT_EQ(systemAudioSource->stopCalls, 1);
    }
    // The check at 80 s would be the eighth attempt, but the budget is seven: it reports failure
    // and exhaustion and replaces nothing. That leaves eight microphones in the list, the first
    // and its seven replacements.
    advanceTo(80s + 10ms);
    expectedLines.push_back("MacCompanionApp: capture health check failed after 7 recovery attempts");
    EXPECT_EQ(log.lines(), expectedLines);
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::failed}));
    EXPECT_EQ(exhaustedCalls, 1);

    // No further checks; still running.
    advanceTo(140s);
    EXPECT_EQ(log.lines(), expectedLines);
    EXPECT_EQ(mics.size(), 8u);

    // A device change restarts capture and the checks, but the budget stays
    // spent: the next failing check gives up at once.
    monitor->changeDefaultOutput();
    advanceTo(141s + 10ms);
    expectedLines.push_back(kDeviceChanged);
    EXPECT_EQ(log.lines(), expectedLines);
    EXPECT_EQ(states.back(), State::starting);
    // 15 s after the refresh, which is time enough for its settle window to pass and a check to
    // act.
    advanceTo(156s + 10ms);
    expectedLines.push_back("MacCompanionApp: capture health check failed after 7 recovery attempts");
    EXPECT_EQ(log.lines(), expectedLines);
    EXPECT_EQ(states.back(), State::failed);
    EXPECT_EQ(exhaustedCalls, 2);
}

TEST_F(MixedAudioCapturePipelineTest, AMicrophoneThatFallsSilentAfterBeingLiveIsNotMissing) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(1s);
    // Zeros count against a microphone only until it has been live, which happened in the first
    // second. From here on they are mixed as silence, 0 + 2000 = 2000.
    micSignal = kSilence;
    advanceTo(60s);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming}));
    EXPECT_GE(output.size(), 550u);
    EXPECT_EQ(output.back(), kSpeakerTone);
}

TEST_F(MixedAudioCapturePipelineTest, StalledSystemAudioGetsAFullRecovery) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(1500ms);
    // System audio stops coming after 1.5 s. The check at 5 s is still inside the settle window of
    // the start, so the one at 10 s is the first to act on it.
    systemAudioSignal = {};
    advanceTo(10s - 10ms);
    EXPECT_TRUE(log.lines().empty());
    systemAudioSignal = kSpeakerTone;  // the restarted source delivers again
    advanceTo(10s + 10ms);
    EXPECT_EQ(log.lines(), std::vector<std::string>{recoveryLine("system-audio", 1)});
    // Missing system audio restarts both sources, where a missing microphone is replaced alone.
    // The system audio's two stops are the one before its first start and the one in this
    // recovery.
    ASSERT_EQ(mics.size(), 2u);
    EXPECT_EQ(mics.front()->stopQueues.back(), kRetiredMicQueue);
    EXPECT_EQ(mic().startQueues, std::vector<std::string>{kReplacementStartQueue});
    EXPECT_EQ(systemAudioSource->stopCalls, 2);
    EXPECT_EQ(systemAudioSource->startQueues, (std::vector<std::string>{kSourceStartQueue, kReplacementStartQueue}));

    advanceTo(11s);
    EXPECT_EQ(states,
              (std::vector<State>{State::starting, State::streaming, State::recovering, State::streaming}));
}

TEST_F(MixedAudioCapturePipelineTest, BothSourcesMissingGiveOneMessageAndOneFullRecovery) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(1500ms);
    micSignal = {};
    systemAudioSignal = {};
    advanceTo(10s + 10ms);
    // Both gaps are judged in the same check, so together they cost one attempt and restart the
    // system audio once, not twice.
    EXPECT_EQ(log.lines(), std::vector<std::string>{recoveryLine("microphone and system-audio", 1)});
    EXPECT_EQ(mics.size(), 2u);
    EXPECT_EQ(systemAudioSource->startQueues, (std::vector<std::string>{kSourceStartQueue, kReplacementStartQueue}));
    EXPECT_EQ(states.back(), State::recovering);
}

TEST_F(MixedAudioCapturePipelineTest, DeviceChangesAreDebouncedIntoOneRefresh) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(11s);
    monitor->changeDefaultInput();
    advanceTo(11300ms);
    monitor->changeDefaultOutput();
    // Each change starts the 1 s wait again: the one at 11.0 s alone would fire at 12.0 s, but the
    // one at 11.3 s moves the refresh to 12.3 s.
    const auto refreshAt = 12300ms;
    advanceTo(refreshAt - 10ms);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(mics.size(), 1u);

    micSignal = kSilence;  // the new microphone never goes live
    advanceTo(refreshAt + 10ms);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kDeviceChanged});
    ASSERT_EQ(mics.size(), 2u);
    EXPECT_EQ(mics.front()->stopQueues.back(), kRetiredMicQueue);
    EXPECT_EQ(mic().startQueues, std::vector<std::string>{kReplacementStartQueue});
    EXPECT_EQ(systemAudioSource->startQueues, (std::vector<std::string>{kSourceStartQueue, kReplacementStartQueue}));
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming, State::recovering}));

    // The health checks were rescheduled from the refresh: the first that can
    // act comes 10 s after it (not at 20 s after the start).
    advanceTo(refreshAt + 10s - 10ms);
    EXPECT_EQ(log.lines().size(), 1u);
    advanceTo(refreshAt + 10s + 10ms);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kDeviceChanged, recoveryLine("microphone", 1), kReplacingMic}));
}

TEST_F(MixedAudioCapturePipelineTest, AStreamThatDiedRebuildsCaptureWithoutWaitingForTheHealthCheck) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(2s);
    const std::string micLost = "MacCompanionApp: microphone capture stream lost; restarting capture";
    const std::string systemAudioLost = "MacCompanionApp: system-audio capture stream lost; restarting capture";

    // The audio server went away: both streams die together, one rebuild follows.
    auto firstMic = mics.front();
    // Each loss logs its own line at once. After that both share one wait of 1 s and end in the
    // same refresh as a device change, so a single kDeviceChanged line follows at 3 s.
    firstMic->lose();
    systemAudioSource->lose();
    advanceTo(2s + 990ms);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{micLost, systemAudioLost}));
    advanceTo(3s + 10ms);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{micLost, systemAudioLost, kDeviceChanged}));
    ASSERT_EQ(mics.size(), 2u);
    EXPECT_EQ(systemAudioSource->startCalls, 2);
    advanceTo(4s);
    EXPECT_EQ(states, (std::vector<State>{State::starting, State::streaming, State::recovering, State::streaming}));

    // A retired microphone's stream is no longer ours to mourn.
    firstMic->lose();
    // 2 s is longer than the 1 s wait, so a rebuild set off by the retired microphone would have
    // shown by now.
    advanceTo(6s);
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(mics.size(), 2u);

    // Nor is anything once capture has stopped.
    pipeline->stop();
    mic().lose();
    systemAudioSource->lose();
    scheduler.advanceBy(2s);
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(MixedAudioCapturePipelineTest, AfterALostStreamAServerStillRestartingIsTriedAgainWithinTheBudget) {
    const std::string restartFailed = "MacCompanionApp: failed to restart system-audio capture after retries";
    struct Case {
        const char* name;
        std::deque<bool> systemAudioStarts;  // after the first start
        bool systemAudioStartsLater;
        std::size_t failures;
        State finalState;
    };
    // Each round takes one outcome from the list: three times false gives three failures, then
    // startSucceeds lets the fourth round through. In the second row the list is empty and
    // startSucceeds is false, so every round fails, 1 + 7 = 8.
    const Case cases[] = {
        {"back after three rounds", {false, false, false}, true, 3, State::streaming},
        {"never back", {}, false, 8, State::failed},  // the first round, then the budget of seven
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mics.clear();
        states.clear();
        exhaustedCalls = 0;
        micSignal = kMicTone;
        systemAudioSignal = kSpeakerTone;
        build();
        start();
        advanceTo(2s);
        // Changed only once capture is streaming, so that the failures hit the restarts and not
        // the first start.
        systemAudioSource->nextStartOutcomes = c.systemAudioStarts;
        systemAudioSource->startSucceeds = c.systemAudioStartsLater;
        // The log is not cleared between the rows, so a row's failures are the difference from
        // this count.
        const auto failuresBefore = log.count(restartFailed);
        mics.back()->lose();
        systemAudioSource->lose();
        advanceTo(30s);
        EXPECT_EQ(log.count(restartFailed) - failuresBefore, c.failures);
        EXPECT_EQ(states.front(), State::starting);
        EXPECT_EQ(states.back(), c.finalState);
        EXPECT_EQ(exhaustedCalls > 0, c.finalState == State::failed);
        pipeline->stop();
    }
}

TEST_F(MixedAudioCapturePipelineTest, DeviceChangesWhileStoppedDoNothing) {
    micSignal = kMicTone;
    systemAudioSignal = kSpeakerTone;
    build();
    monitor->changeDefaultInput();
    monitor->changeDefaultOutput();
    // 5 s outlasts the 1 s wait, so a refresh set off while stopped would have come by now.
    scheduler.advanceBy(5s);
    EXPECT_EQ(mics.size(), 1u);
    EXPECT_EQ(systemAudioSource->startCalls, 0);

    // Nothing was left behind to fire once running.
    start();
    // Ends before the first check at 5 s, so a log line or a second start here would point to a
    // leftover device change and not to a recovery.
    advanceTo(4s);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(systemAudioSource->startCalls, 1);
    EXPECT_EQ(mics.size(), 1u);
}

TEST_F(MixedAudioCapturePipelineTest, AHealthyCheckResetsTheRecoveryBudget) {
    micSignal = kSilence;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(21s);  // two recoveries, at 10 s and 20 s
    // The check at 25 s falls inside the settle window of the second recovery, so the one at 30 s
    // is the first that can judge the live microphone.
    micSignal = kMicTone;
    advanceTo(31s);  // the check at 30 s finds both healthy
    micSignal = {};  // the microphone stalls
    advanceTo(40s + 10ms);
    // The third recovery is numbered 1/7 again; had the healthy check not reset the count, it
    // would read 3/7.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{recoveryLine("microphone", 1), kReplacingMic,
                                                     recoveryLine("microphone", 2), kReplacingMic,
                                                     recoveryLine("microphone", 1), kReplacingMic}));
}

TEST_F(MixedAudioCapturePipelineTest, ACheckInsideTheSettleWindowOnlySchedulesTheNext) {
    micSignal = kSilence;
    systemAudioSignal = kSpeakerTone;
    build();
    start();
    advanceTo(3100ms);
    // Checks keep their times from the start: 5 s, 10 s and 15 s lie 1.9 s, 6.9 s and 11.9 s after
    // this restart, and only the last is past the settle window. A device change would move the
    // checks as well, and the first to act would come 10 s later, at 13.1 s.
    pipeline->configure(4096, 1.0f, 1.0f);  // restarts the sources at 3.1 s
    advanceTo(15s - 10ms);                  // the check at 10 s falls 6.9 s after it
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(mics.size(), 1u);
    advanceTo(15s + 10ms);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{recoveryLine("microphone", 1), kReplacingMic}));
}

TEST_F(MixedAudioCapturePipelineTest, TimesComeFromTheNowProviderAndAZeroTimeCountsAsNone) {
    micSignal = kSilence;
    systemAudioSignal = kSpeakerTone;
    // A clock that reads 0 at the start: the restart time then counts as
    // none, so no settle window holds back the first check at 5 s.
    const auto origin = static_cast<std::uint64_t>(scheduler.nowNs());
    // The fixture has already moved the scheduler on by 1 s, so its own time is no longer 0 here;
    // subtracting origin makes the provider read 0 when start() is called.
    build(SystemAudio::present, [this, origin] { return static_cast<std::uint64_t>(scheduler.nowNs()) - origin; });
    start();
    advanceTo(5s + 10ms);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{recoveryLine("microphone", 1), kReplacingMic}));
    // The recovery at 5 s has a time other than zero, so it does open a window: the check at 10 s
    // is held back and the next to act is the one at 15 s.
    advanceTo(15s - 10ms);
    EXPECT_EQ(log.lines().size(), 2u) << "the restart at 5 s opened a settle window";
}
