#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/ChildProcess.h"
#include "testsupport/BackgroundProcess.h"
#include "testsupport/PulseAudioDaemon.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::BackgroundProcess;
using kestova::testing::PulseAudioDaemon;
using kestova::testing::TemporaryHome;
using json = nlohmann::json;

namespace {

const std::filesystem::path kSourceDir = KESTOVA_SOURCE_DIR;

// Uses the connect overload that fills an error code, so a refused connection gives false instead
// of an exception. Only IPv4 loopback is tried.
bool portAcceptsConnections(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

}  // namespace

// The whole road in a real browser: the diagnostics page on
// http://localhost:4200 pairs through the local backend stub, gets a ticket,
// opens wss://localhost:17777/audio and receives the two tones of a private
// audio server; a second page takes the stream over; SIGTERM stops the
// companion cleanly.
class CompanionEndToEndTest : public ::testing::TestWithParam<kestova::testing::AudioServerKind> {};

TEST_P(CompanionEndToEndTest, BrowserPairsStreamsAndHandsOverThenTheCompanionStopsCleanly) {
    if (!std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(kSourceDir / "tests/browser/node_modules/playwright-core")) {
        GTEST_SKIP() << "Chromium or playwright-core is missing; scripts/bootstrap installs them";
    }
    TemporaryHome home;
    PulseAudioDaemon audio(GetParam());
    // Checked before the launch, because a companion already on this port could answer the browser
    // in place of the one under test.
    ASSERT_FALSE(portAcceptsConnections(17777)) << "another companion holds port 17777";

    BackgroundProcess companion(KESTOVA_EXECUTABLE, {"--headless", "--bundle", KESTOVA_BUNDLE_DIR});
    ASSERT_TRUE(companion.waitForOutput("MacCompanionMenuBarApp: Local control server started on https://localhost:17778",
                                        60s))
        << companion.output();
    // Looked up without waiting, so this line must be printed before the control server line
    // awaited above.
    EXPECT_NE(companion.output().find("MacCompanionMenuBarApp: WebSocket server started on wss://localhost:17777/audio"),
              std::string::npos);
    BackgroundProcess stand_ins("/usr/bin/env", {"node", (kSourceDir / "tools/demo-servers.mjs").string()});
    ASSERT_TRUE(stand_ins.waitForOutput("diagnostics page on", 15s)) << stand_ins.output();
    ASSERT_TRUE(stand_ins.waitForOutput("pairing backend stub on", 5s)) << stand_ins.output();

    ChildProcessOptions options;
    options.timeout = 150s;
    options.environment = {{"HOME", home.home().string()}};
    // The script is told which tones to look for by the same audio object that plays them; int()
    // drops any fraction, so 440.5 would be passed as 440.
    auto browser = ChildProcess::run("/usr/bin/env",
                                     {"node", (kSourceDir / "tests/browser/companion-e2e.mjs").string(),
                                      "http://localhost:4200", std::to_string(int(audio.tones().speakerHz)),
                                      std::to_string(int(audio.tones().microphoneHz))},
                                     options);
    ASSERT_TRUE(browser) << browser.error();
    // With exceptions off, malformed output becomes a discarded value that fails is_object(), and
    // the raw text is shown.
    const auto report = json::parse(browser->standardOutput, nullptr, false);
    ASSERT_TRUE(report.is_object()) << browser->standardOutput << browser->standardError;
    // Comes after the parse so that a failing script's report still reaches the message.
    ASSERT_EQ(browser->exitStatus, 0) << report.dump(2) << "\n" << companion.output();

    const auto& first = report["first"];
    EXPECT_EQ(first["errors"], json::array()) << first.dump(2);
    // At 16000 samples per second, one channel and 2 bytes per sample, 3200 bytes hold 100 ms, so
    // 20 frames are about two seconds of sound.
    EXPECT_EQ(first["frameSizes"], json::array({3200}));
    EXPECT_GE(first["frames"].get<int>(), 20);
    const auto& messages = first["messages"];
    // Has to stop the test, since the indexing below needs three entries; later messages are
    // allowed.
    ASSERT_GE(messages.size(), 3u) << messages.dump();
    EXPECT_EQ(messages[0], json::parse(R"({"type":"auth_ok"})"));
    EXPECT_EQ(messages[1], json::parse(R"({"type":"ready","actualSampleRate":16000,"channels":1,"bitsPerSample":16,"captureState":"starting"})"));
    EXPECT_EQ(messages[2], json::parse(R"({"type":"ready","actualSampleRate":16000,"channels":1,"bitsPerSample":16,"captureState":"ready_and_streaming"})"));
    // Both tones stand well above a frequency nobody plays.
    const double reference = first["referencePower"];
    // With a reference of 0.002 a tone must exceed 0.1. The small constant keeps a bar above zero
    // when the reference is 0.
    for (const auto& tone : first["tonePower"]) EXPECT_GT(tone.get<double>(), 50 * reference + 1e-9) << first.dump(2);

    const auto& second = report["second"];
    EXPECT_EQ(second["errors"], json::array()) << second.dump(2);
    EXPECT_EQ(second["frameSizes"], json::array({3200}));
    EXPECT_GE(second["frames"].get<int>(), 20);
    EXPECT_TRUE(report["firstClosedAfterTakeover"].get<bool>());

    EXPECT_EQ(companion.signalAndWait(SIGTERM, 20s), 0) << companion.output();
    EXPECT_NE(companion.output().find("MacCompanionMenuBarApp: stopped"), std::string::npos);
    // Probed after the process has ended, to show that neither port still has a listener.
    EXPECT_FALSE(portAcceptsConnections(17777));
    EXPECT_FALSE(portAcceptsConnections(17778));
}

INSTANTIATE_TEST_SUITE_P(AudioServers, CompanionEndToEndTest,
                         ::testing::ValuesIn(kestova::testing::allAudioServerKinds()),
                         kestova::testing::audioServerTestName);
