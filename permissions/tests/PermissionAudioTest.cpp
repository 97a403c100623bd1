/*
 * Runs the microphone and system-audio services against a private audio server that each test
 * starts for itself, and once with no server to reach. Direct questions are answered on the test's
 * thread, so most tests ask, change the server with the daemon helper and ask again. The capture
 * request and the microphone watch answer through a queue, so those two tests use real queues and
 * wait in real time.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/SerialTaskQueue.h"
#include "core/VirtualScheduler.h"
#include "permissions/MicrophonePermissionService.h"
#include "permissions/PermissionModel.h"
#include "permissions/SystemAudioPermissionService.h"
#include "permissions/tests/SystemAudioStateNames.h"
#include "testsupport/PulseAudioDaemon.h"
#include "testsupport/TemporaryHome.h"

// The audio permissions against a real private audio server, and without one.

using namespace kestova;
using namespace kestova::testing;
using namespace std::chrono_literals;

namespace {

// The queue and scheduler are virtual, and no test here runs them: the questions asked through
// this fixture answer directly. A test that needs a posted callback has to bring a real queue and
// the system scheduler, as the watch test does.
class PermissionServicesTest : public ::testing::Test {
protected:
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> mainQueue = scheduler.makeSerialQueue("main");
};

}  // namespace

TEST_F(PermissionServicesTest, AudioAnswersFollowTheAudioServer) {
    {
        // The block ends the services and then the server before the next part points PULSE_SERVER
        // at a socket that does not exist.
        PulseAudioDaemon daemon;
        MicrophonePermissionService microphone(mainQueue, scheduler);
        SystemAudioPermissionService systemAudio(mainQueue, scheduler);
        EXPECT_EQ(microphone.authorizationStatus(), MicrophoneAuthorizationStatus::authorized);
        EXPECT_EQ(systemAudio.authorizationState(), granted);
        EXPECT_TRUE(systemAudio.fallbackProbeGranted());
    }
    // No server at all: nothing to decide yet, and nothing is denied.
    ScopedEnvironmentVariable noServer("PULSE_SERVER", "unix:/nonexistent/kestova-test-pulse");
    MicrophonePermissionService microphone(mainQueue, scheduler);
    SystemAudioPermissionService systemAudio(mainQueue, scheduler);
    EXPECT_EQ(microphone.authorizationStatus(), MicrophoneAuthorizationStatus::notDetermined);
    EXPECT_EQ(systemAudio.authorizationState(), unknown);
    // The probe says true here as well, while the preflight says unknown. A positive probe is
    // therefore no proof that a server answered, and the two calls cannot replace each other.
    EXPECT_TRUE(systemAudio.fallbackProbeGranted());
}

TEST(SystemAudioPermissionFallbackTest, RealCaptureOnAPrivateServer) {
    PulseAudioDaemon daemon;
    auto mainQueue = std::make_shared<SerialTaskQueue>("main");
    SystemAudioPermissionService systemAudio(mainQueue, SystemScheduler::shared());
    std::promise<std::optional<SystemAudioAuthorizationState>> answered;
    // Taken before the request, so the 350 ms checked below cover the whole capture: an answer
    // that came sooner would mean that the capture did not run to its end.
    const auto started = std::chrono::steady_clock::now();
    systemAudio.requestAccess([&](std::optional<SystemAudioAuthorizationState> result) {
        EXPECT_TRUE(mainQueue->isCurrent());
        answered.set_value(result);
    });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    // An empty optional, the sign that no request could be made and that the caller should probe.
    EXPECT_FALSE(future.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
    EXPECT_TRUE(systemAudio.fallbackProbeGranted());
    // The future is ready as soon as set_value() is called, while the completion may still be
    // running. Waiting for an empty task behind it on the serial queue lets it finish before the
    // promise it refers to is destroyed.
    mainQueue->sync([] {});
}


// The permission refresh's look at the default input: what the server says of
// it, as it changes, on the same long-lived connection.
TEST_F(PermissionServicesTest, TheMicrophonesDeviceWarningFollowsTheDefaultSource) {
    PulseAudioDaemon daemon;
    MicrophonePermissionService microphone(mainQueue, scheduler);
    EXPECT_EQ(microphone.deviceWarning(), MicrophoneWarning::none);

    ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "1"}));
    EXPECT_EQ(microphone.deviceWarning(), MicrophoneWarning::muted);
    EXPECT_EQ(microphone.authorizationStatus(), MicrophoneAuthorizationStatus::authorized) << "muted is still allowed";
    ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "0"}));
    EXPECT_EQ(microphone.deviceWarning(), MicrophoneWarning::none);

    // The microphone gone: the server falls back to the speaker's monitor.
    daemon.setDefaultSource(std::string(PulseAudioDaemon::kSpeakerSink) + ".monitor");
    EXPECT_EQ(microphone.deviceWarning(), MicrophoneWarning::noMicrophone);
    daemon.setDefaultSource(PulseAudioDaemon::kMicrophoneSource);
    EXPECT_EQ(microphone.deviceWarning(), MicrophoneWarning::none);
}

TEST_F(PermissionServicesTest, TheMicrophoneWatchReportsEachChangeOfTheDefaultInputOnTheMainQueue) {
    PulseAudioDaemon daemon;
    Scheduler& system = SystemScheduler::shared();
    auto main = std::make_shared<SerialTaskQueue>("watch-test-main");
    std::mutex lock;
    std::vector<MicrophoneWarning> seen;
    bool onMain = true;
    {
        MicrophonePermissionService microphone(main, system);
        // The callback runs on the queue's thread while the test polls, so the list and the flag
        // are touched under the lock only.
        microphone.watchDeviceWarning([&, main](MicrophoneWarning warning) {
            std::lock_guard guard(lock);
            onMain = onMain && main->isCurrent();
            seen.push_back(warning);
        });
        // Polls for up to 200 × 25 ms, about 5 s, and gives up with false, so a missing report
        // fails the test instead of hanging it.
        const auto waitFor = [&](std::size_t count) {
            for (int i = 0; i < 200; ++i) {
                {
                    std::lock_guard guard(lock);
                    if (seen.size() >= count) return true;
                }
                std::this_thread::sleep_for(25ms);
            }
            return false;
        };
        ASSERT_TRUE(waitFor(1));
        ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "1"}));
        ASSERT_TRUE(waitFor(2));
        daemon.setDefaultSource(std::string(PulseAudioDaemon::kSpeakerSink) + ".monitor");
        ASSERT_TRUE(waitFor(3));
        // Unmuted while not the default: nothing changes until it is again.
        ASSERT_TRUE(daemon.pactl({"set-source-mute", PulseAudioDaemon::kMicrophoneSource, "0"}));
        // Long enough for a wrong report of the unmuting to arrive; it would stand as an extra
        // entry in the final comparison.
        std::this_thread::sleep_for(600ms);
        daemon.setDefaultSource(PulseAudioDaemon::kMicrophoneSource);
        ASSERT_TRUE(waitFor(4));
        // A volume change is a source change too, but the warning stays.
        daemon.setSourceVolumePercent(PulseAudioDaemon::kMicrophoneSource, 80);
        std::this_thread::sleep_for(600ms);
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<MicrophoneWarning>{MicrophoneWarning::none, MicrophoneWarning::muted,
                                                    MicrophoneWarning::noMicrophone, MicrophoneWarning::none}));
    EXPECT_TRUE(onMain);
}
