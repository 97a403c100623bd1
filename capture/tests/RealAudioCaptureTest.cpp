// Capture against a real, private PulseAudio server started by each test.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "capture/AudioCapturePipeline.h"
#include "capture/DefaultAudioDeviceMonitor.h"
#include "capture/InputVolumeSessionGuard.h"
#include "capture/PulseInputVolumeController.h"
#include "capture/SystemAudioCapturePipeline.h"
#include "core/Log.h"
#include "platform/audio/AudioPermissions.h"
#include "platform/audio/PulseAudioPlatform.h"
#include "testsupport/PulseAudioDaemon.h"

namespace kestova {
namespace {

using namespace std::chrono_literals;
using testing::PulseAudioDaemon;

// False means that time ran out. The deadline is checked only after the condition fails, so the
// condition gets one more try after the last sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Collects what a source delivers, from its queue.
class ChunkCollector {
public:
    // Replaces the source's onSamples, so it is called before start() to miss nothing. The
    // callback keeps a plain pointer to the collector, so deliveries must have ended before the
    // collector is destroyed.
    void attach(AudioSampleSource& source) {
        source.onSamples = [this](const PcmChunk& chunk) {
            std::lock_guard lock(mutex_);
            // Counts empty chunks and chunks that end in half a sample, but still decodes the
            // whole pairs: 5 bytes add two samples and one to malformed_.
            if (chunk.empty() || chunk.size() % 2 != 0) ++malformed_;
            ++chunks_;
            for (std::size_t index = 0; index + 1 < chunk.size(); index += 2) {
                samples_.push_back(static_cast<std::int16_t>(chunk[index] | (chunk[index + 1] << 8)));
            }
        };
    }
    std::size_t sampleCount() const {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    // Returns a copy made under the lock, so the caller can analyse it without holding up
    // deliveries.
    std::vector<std::int16_t> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    int malformed() const {
        std::lock_guard lock(mutex_);
        return malformed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    int chunks_ = 0;
    int malformed_ = 0;
};

// The strongest frequency between 100 Hz and 7900 Hz, in 10 Hz steps
// (Goertzel over the last 8000 samples at 16 kHz).
double dominantFrequency(const std::vector<std::int16_t>& samples) {
    const std::size_t count = std::min<std::size_t>(samples.size(), 8000);
    // Skips to the last `count` samples: of 16000, the first 8000 are left out, and with them the
    // start of the capture. Shorter input is used whole.
    const std::int16_t* data = samples.data() + samples.size() - count;
    double best = 0;
    // Below any real power, so the first step always sets `best`. Silent or empty input therefore
    // gives 100 Hz, not an error.
    double bestPower = -1;
    // Ends below 8000 Hz, the highest frequency that 16 kHz samples can represent.
    for (double hz = 100; hz < 7900; hz += 10) {
        const double coefficient = 2 * std::cos(2 * M_PI * hz / 16000.0);
        double previous = 0;
        double beforePrevious = 0;
        for (std::size_t index = 0; index < count; ++index) {
            const double current = data[index] + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
        // A tie keeps the lower frequency, because only a greater power replaces the best so far.
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

// Binds to port 0 so that the kernel picks a free port, then reads back which one it was. The
// socket is closed before returning, so that the audio server can bind the port itself.
int freeLoopbackPort() {
    const int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socketFd);
    return ntohs(address.sin_port);
}

// Each test gets its own server object and platform, while the scheduler is the shared one. The
// server is declared first, so it is destroyed after the fixture's reference to the platform.
class RealAudioCaptureTest : public ::testing::TestWithParam<testing::AudioServerKind> {
protected:
    PulseAudioDaemon daemon{GetParam()};
    std::shared_ptr<PulseAudioPlatform> platform = std::make_shared<PulseAudioPlatform>();
    Scheduler& scheduler = SystemScheduler::shared();
};

TEST_P(RealAudioCaptureTest, MicrophonePipelineDeliversTheMicrophoneTone) {
    auto pipeline = AudioCapturePipeline::make(scheduler, platform);
    ChunkCollector collector;
    collector.attach(*pipeline);
    // Created before start(), because the input format checked below must already be logged when
    // start() returns.
    CapturedLog log;

    ASSERT_TRUE(pipeline->start());
    EXPECT_TRUE(log.contains("MacCompanionApp: input format - sampleRate: 48000.0, channels: 2"));
    // One second at 16 kHz, twice what dominantFrequency() looks at.
    ASSERT_TRUE(waitFor([&] { return collector.sampleCount() >= 16000; }));
    pipeline->stop();

    EXPECT_EQ(collector.malformed(), 0);
    // The tolerance is one step of the search, so a tone that lies between two steps still passes.
    EXPECT_NEAR(dominantFrequency(collector.samples()), daemon.tones().microphoneHz, 10);
    // Nothing arrives after stop.
    const auto stoppedAt = collector.sampleCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(collector.sampleCount(), stoppedAt);
}

TEST_P(RealAudioCaptureTest, SystemAudioPipelineDeliversTheSpeakerTone) {
    auto pipeline = SystemAudioCapturePipeline::make(scheduler, platform);
    ChunkCollector collector;
    collector.attach(*pipeline);

    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return collector.sampleCount() >= 16000; }));
    // Stopped before the samples are read, so both checks below see the same finished recording.
    pipeline->stop();

    EXPECT_EQ(collector.malformed(), 0);
    EXPECT_NEAR(dominantFrequency(collector.samples()), daemon.tones().speakerHz, 10);
}

TEST_P(RealAudioCaptureTest, ASubscriptionReportsTheDefaultsItBeganWithAndEachChange) {
    daemon.addNullSink("headphones");
    std::mutex mutex;
    std::vector<DefaultAudioDevices> reports;
    auto subscription = platform->subscribeDefaultDevices(
        [&](const DefaultAudioDevices& devices) {
            std::lock_guard lock(mutex);
            reports.push_back(devices);
        },
        [] {});
    ASSERT_TRUE(subscription);
    const auto reportCount = [&] {
        std::lock_guard lock(mutex);
        return reports.size();
    };
    // Copies a report under the lock. front() and back() need at least one report, which the
    // assertion below makes sure of before the first use.
    const auto report = [&](bool first) {
        std::lock_guard lock(mutex);
        return first ? reports.front() : reports.back();
    };
    ASSERT_GE(reportCount(), 1u) << "the defaults it began with come before the subscription";
    EXPECT_EQ(report(true), (DefaultAudioDevices{PulseAudioDaemon::kMicrophoneSource, PulseAudioDaemon::kSpeakerSink}));

    // Each name differs from the default in force at that point, starting from the speaker sink,
    // so every step is a real change.
    for (const std::string sink : {"headphones", PulseAudioDaemon::kSpeakerSink, "headphones"}) {
        daemon.setDefaultSink(sink);
        // Looks only at the latest report, so a server that reports the same change more than once
        // still passes.
        EXPECT_TRUE(waitFor([&] { return report(false).sinkName == sink; })) << "no report names " << sink;
    }

    // The count is read after the subscription has ended, so a report that came in just before
    // does not fail the last check.
    subscription->reset();
    const auto reportsWhileSubscribed = reportCount();
    // The default is "headphones" at this point, so this is a change that a live subscription
    // would report.
    daemon.setDefaultSink(PulseAudioDaemon::kSpeakerSink);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reportCount(), reportsWhileSubscribed);
}

TEST_P(RealAudioCaptureTest, MonitorReportsDefaultSinkAndSourceChanges) {
    daemon.addNullSink("headphones");
    auto monitor = DefaultAudioDeviceMonitor::make(scheduler, platform);
    // Atomic because the monitor may call back on another thread while the test polls.
    std::atomic<int> inputChanges{0};
    std::atomic<int> outputChanges{0};
    monitor->onDefaultInputChanged = [&] { ++inputChanges; };
    monitor->onDefaultOutputChanged = [&] { ++outputChanges; };
    // The defaults to compare against come with the subscription: a change
    // right after start() is already one.
    monitor->start();

    daemon.setDefaultSink("headphones");
    // Waits for exactly one: if a single switch were counted twice between two polls, the wait
    // would time out.
    EXPECT_TRUE(waitFor([&] { return outputChanges.load() == 1; }));
    EXPECT_EQ(inputChanges.load(), 0);

    daemon.setDefaultSource("headphones_input");
    EXPECT_TRUE(waitFor([&] { return inputChanges.load() == 1; }));
    // A new default source must not count as an output change, so this stays at 1 from the earlier
    // switch.
    EXPECT_EQ(outputChanges.load(), 1);

    monitor->stop();
    // Switches back from "headphones", a real change that would bring the count to 2 if the
    // monitor were still listening.
    daemon.setDefaultSink(PulseAudioDaemon::kSpeakerSink);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(outputChanges.load(), 1);
}

TEST_P(RealAudioCaptureTest, VolumeGuardRaisesTheSourceAndRestoresIt) {
    // Below the guard's 75, so that engage() has something to raise and restore() has a different
    // value to go back to.
    daemon.setSourceVolumePercent(PulseAudioDaemon::kMicrophoneSource, 40);
    InputVolumeSessionGuard guard(75, std::make_shared<PulseInputVolumeController>(platform));
    CapturedLog log;

    guard.engage();
    // Read from the server, so it shows the volume actually in force and not what the guard
    // believes it set.
    EXPECT_EQ(daemon.sourceVolumePercent(PulseAudioDaemon::kMicrophoneSource), 75);
    EXPECT_TRUE(log.contains(
        "MacCompanionApp: input volume guard \u2014 bumped 40% \u2192 75% (will restore on session end)"));

    guard.restore();
    EXPECT_EQ(daemon.sourceVolumePercent(PulseAudioDaemon::kMicrophoneSource), 40);
    EXPECT_TRUE(log.contains("MacCompanionApp: input volume guard \u2014 restored input volume to 40%"));
}

TEST_P(RealAudioCaptureTest, ServerGoingAwayMidCaptureFailsCleanlyAndALaterStartConnectsAgain) {
    auto microphone = AudioCapturePipeline::make(scheduler, platform);
    auto systemAudio = SystemAudioCapturePipeline::make(scheduler, platform);
    ChunkCollector microphoneChunks;
    ChunkCollector systemChunks;
    microphoneChunks.attach(*microphone);
    systemChunks.attach(*systemAudio);
    CapturedLog log;
    ASSERT_TRUE(microphone->start());
    ASSERT_TRUE(systemAudio->start());
    // 1600 samples are 100 ms. Both captures must be delivering before the kill, or the failure
    // would not come in mid-capture.
    ASSERT_TRUE(waitFor([&] { return microphoneChunks.sampleCount() > 1600 && systemChunks.sampleCount() > 1600; }));

    daemon.kill();
    EXPECT_TRUE(waitFor([&] {
        return log.contains("MacCompanionApp: microphone capture stream failed: Connection terminated") &&
               log.contains("MacCompanionApp: system audio capture stream failed: Connection terminated");
    }));
    EXPECT_TRUE(probeSystemAudioTap());  // no server is no refusal
    // With no server to ask, the answer is undetermined; denied takes a server that refuses, as in
    // the permissions test below.
    EXPECT_EQ(microphonePermission(), MicrophonePermission::undetermined);

    const auto stopStarted = std::chrono::steady_clock::now();
    microphone->stop();
    systemAudio->stop();
    // Bounds both stops together, so neither may wait long for a server that is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 2s);

    daemon.start();
    // The collector still holds the samples from before the kill, so only growth beyond this count
    // shows that the same pipeline is capturing again.
    const auto before = microphoneChunks.sampleCount();
    ASSERT_TRUE(microphone->start());
    EXPECT_TRUE(waitFor([&] { return microphoneChunks.sampleCount() > before + 1600; }));
    microphone->stop();
}

TEST_P(RealAudioCaptureTest, PermissionsFollowWhetherTheServerLetsUsRecord) {
    if (daemon.kind() == testing::AudioServerKind::pipeWire) {
        GTEST_SKIP() << "PipeWire's pulse server has no listener that refuses a client for want of a cookie";
    }
    // Checked while the daemon's usual connection is in use, so the refusals below come from the
    // listener and not from a server that refuses everyone.
    EXPECT_TRUE(probeSystemAudioTap());
    EXPECT_EQ(microphonePermission(), MicrophonePermission::granted);

    // A loopback listener that wants a cookie we do not have: the server
    // refuses us. (On its unix socket it trusts our user id.)
    const int port = freeLoopbackPort();
    ASSERT_TRUE(daemon.pactl({"load-module", "module-native-protocol-tcp", "listen=127.0.0.1",
                              "port=" + std::to_string(port), "auth-anonymous=0"}));
    // Neither probe takes a server as an argument, so this variable is what points them at the
    // listener. It is set only after the module is loaded and the granted case has been checked.
    testing::ScopedEnvironmentVariable server("PULSE_SERVER", "tcp:127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(probeSystemAudioTap());
    EXPECT_EQ(microphonePermission(), MicrophonePermission::denied);
}

// Runs each test above once per server kind, with the kind passed to the daemon through
// GetParam().
INSTANTIATE_TEST_SUITE_P(AudioServers, RealAudioCaptureTest, ::testing::ValuesIn(testing::allAudioServerKinds()),
                         testing::audioServerTestName);

}  // namespace
}  // namespace kestova
