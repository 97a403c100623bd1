/*
 * Runs the companion against a private audio server while a Node client streams from it, then
 * stops it by signal and compares the microphone volume with its starting value. The volume goes
 * from 30 to 75 and back to 30, and the test must see each step in that order. Every signal gets a
 * full round with its own home, audio server and processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testsupport/BackgroundProcess.h"
#include "testsupport/PulseAudioDaemon.h"
#include "testsupport/TemporaryHome.h"

using namespace std::chrono_literals;
using kestova::testing::BackgroundProcess;
using kestova::testing::PulseAudioDaemon;
using kestova::testing::TemporaryHome;

namespace {

const std::filesystem::path kProjectSourceDir = KESTOVA_SOURCE_DIR;

// Tests the condition before the deadline, so it runs at least once even with a zero limit. The
// wait can overrun by one 50 ms sleep plus the time the condition takes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

// A stop by signal while a client records: the process ends cleanly and the
// microphone volume the session raised is back where it was. SIGHUP (the
// terminal went away) is a stop like SIGTERM.
class CompanionSignalTest : public ::testing::TestWithParam<kestova::testing::AudioServerKind> {};

TEST_P(CompanionSignalTest, AStopSignalDuringARecordingEndsCleanlyAndPutsTheInputVolumeBack) {
    if (!std::filesystem::exists(kProjectSourceDir / "tests/browser/node_modules/ws")) {
        GTEST_SKIP() << "the ws package is missing; scripts/bootstrap installs it";
    }
    // Objects declared in the body are destroyed in reverse order at the end of each pass, so
    // SIGTERM starts again from fresh state.
    for (const int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        TemporaryHome home;
        PulseAudioDaemon audio(GetParam());
        // Set before the companion starts, so that the value to restore is known and differs from
        // the 75 expected while recording.
        audio.setSourceVolumePercent(PulseAudioDaemon::kMicrophoneSource, 30);

        BackgroundProcess companion(KESTOVA_EXECUTABLE, {"--headless", "--bundle", KESTOVA_BUNDLE_DIR});
        ASSERT_TRUE(companion.waitForOutput(
            "MacCompanionMenuBarApp: Local control server started on https://localhost:17778", 60s))
            << companion.output();
        BackgroundProcess backend("/usr/bin/env", {"node", (kProjectSourceDir / "tools/demo-servers.mjs").string()});
        ASSERT_TRUE(backend.waitForOutput("pairing backend stub on", 15s)) << backend.output();

        const auto certificate = home.dataHome() / "Kestova/kestova-local-cert/kestova-local.crt.pem";
        // The 120 seconds outlast the 10 s volume wait and the 20 s stop limit, so the signal
        // arrives while the client is still recording.
        BackgroundProcess client("/usr/bin/env", {"node", (kProjectSourceDir / "bench/companion-client.mjs").string(), "stream",
                                                  "--ca", certificate.string(), "--seconds", "120"});
        ASSERT_TRUE(client.waitForOutput("streaming", 60s)) << client.output() << companion.output();
        // Polled because the change happens in another process. Without seeing 75 first, the final
        // 30 would also pass if the volume had never moved.
        ASSERT_TRUE(waitFor([&] { return audio.sourceVolumePercent(PulseAudioDaemon::kMicrophoneSource) == 75; }, 10s))
            << companion.output();

        EXPECT_EQ(companion.signalAndWait(signal, 20s), 0) << companion.output();
        EXPECT_NE(companion.output().find("MacCompanionApp: input volume guard \u2014 restored input volume to 30%"),
                  std::string::npos)
            << companion.output();
        EXPECT_NE(companion.output().find("MacCompanionMenuBarApp: stopped"), std::string::npos);
        // Asks the audio server itself rather than relying on the log line, and reads once without
        // polling, so the volume must be back by the time the process has exited.
        EXPECT_EQ(audio.sourceVolumePercent(PulseAudioDaemon::kMicrophoneSource), 30);
    }
}

INSTANTIATE_TEST_SUITE_P(AudioServers, CompanionSignalTest, ::testing::ValuesIn(kestova::testing::allAudioServerKinds()),
                         kestova::testing::audioServerTestName);
