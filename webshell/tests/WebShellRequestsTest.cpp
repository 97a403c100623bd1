// What reaches the web shell from a request: the activation token that came
// with it and nothing older, one start for a burst of requests, and a shell
// that fails at once shown with its own words.
#include <gtest/gtest.h>

#include <thread>

#include "core/Log.h"
#include "core/Scheduler.h"
#include "core/VirtualScheduler.h"
#include "platform/ActivationToken.h"
#include "webshell/ElectronWebShellLauncher.h"
#include "webshell/tests/WebShellTestSupport.h"

using namespace kestova;
using namespace kestova::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWebAppURL = "http://localhost:4200";

// The cases run along the edges of the rule: the longest token has exactly the maximum number of
// bytes and is taken, one byte more is refused, and so are an empty string, a blank, control
// characters and non-ASCII bytes.
TEST(ActivationTokenTest, OnlyAShortPrintableTokenIsTaken) {
    const std::string longest(kActivationTokenMaximumBytes, 'a');
    // The explicit length of 8 keeps the NUL and the four letters behind it. Built from the
    // literal alone, that string would end at "nul", which is a printable token.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"kwin-1234-abcd", true},
        {"gnome-shell/Kestova/2211-3-host_TIME917", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"with space", false},
        {"line\nbreak", false},
        {std::string("nul\0byte", 8), false},
        {"t\xc3\xa9l\xc3\xa9", false},
        {"tab\there", false},
    };
    for (const auto& [candidate, taken] : cases) {
        const auto checked = checkedActivationToken(candidate);
        EXPECT_EQ(checked.has_value(), taken) << candidate.substr(0, 40);
        if (taken) {
            // A token that is taken comes back byte for byte, neither trimmed nor escaped.
            EXPECT_EQ(*checked, candidate);
        }
    }
}

TEST(WebShellRequestsTest, ALaunchCarriesOnlyTheTokenItsOwnRequestBrought) {
    WebShellSandbox sandbox;
    sandbox.writeInfo({{"KestovaWebAppBaseURL", kWebAppURL}});
    sandbox.embedShell();
    // Tokens of our own start must not reach the shells we start later.
    ScopedEnvironmentVariable ownToken("XDG_ACTIVATION_TOKEN", "token-of-our-own-start");
    ScopedEnvironmentVariable ownStartupId("DESKTOP_STARTUP_ID", "startup-of-our-own");
    ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), nullptr, false);

    // Two launches in a row are expected to start two shells here. The burst test below gives its
    // launcher a clock in the settings and expects one.
    launcher.launch(/*reloadStart=*/false, std::string("token-of-this-request"));
    launcher.launch(/*reloadStart=*/true);
    const auto launched = launcher.launchedProcessIds();
    ASSERT_EQ(launched.size(), 2u);
    // The records are read before terminateAll(): a stub ended too early might not have written
    // its file yet, and record() would then wait its full ten seconds for nothing.
    auto withToken = sandbox.record(launched[0]);
    auto without = sandbox.record(launched[1]);
    launcher.terminateAll();
    ASSERT_TRUE(withToken && without);
    EXPECT_EQ((*withToken)["environment"].value("XDG_ACTIVATION_TOKEN", ""), "token-of-this-request");
    EXPECT_FALSE((*withToken)["environment"].contains("DESKTOP_STARTUP_ID"));
    EXPECT_FALSE((*without)["environment"].contains("XDG_ACTIVATION_TOKEN"));
    EXPECT_FALSE((*without)["environment"].contains("DESKTOP_STARTUP_ID"));
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), std::string("token-of-our-own-start")) << "ours is untouched";
}

TEST(WebShellRequestsTest, ABurstOfRequestsStartsOneShellAndLogsOneLine) {
    WebShellSandbox sandbox;
    sandbox.writeInfo({{"KestovaWebAppBaseURL", kWebAppURL}});
    sandbox.embedShell();
    VirtualScheduler scheduler;
    ElectronWebShellLauncher::Settings settings;
    settings.runningAsRoot = false;
    // The launcher takes its time from the scheduler, so the test can stop one millisecond short
    // of the limit and then step onto it, without sleeping.
    settings.clock = &scheduler.clock();
    ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), nullptr, settings);
    CapturedLog log;

    // The request with i = 0 starts the shell and the other 999 are dropped. Alternating the flag
    // shows that reload starts and plain ones share the same limit.
    for (int i = 0; i < 1000; ++i) launcher.launch(/*reloadStart=*/i % 2 == 0);
    EXPECT_EQ(launcher.launchedProcessIds().size(), 1u);
    scheduler.advanceBy(999ms);
    launcher.launch(/*reloadStart=*/true);
    EXPECT_EQ(launcher.launchedProcessIds().size(), 1u);
    // A thousand requests were dropped by now, 999 in the loop and one at 999 ms, and they share
    // this single line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ElectronWebShellLauncher: the web app is already opening; "
                                                    "requests within a second of it are dropped"});

    // A second after the last start, a request is a new one.
    scheduler.advanceBy(1ms);
    // This is 999 + 1 = 1000 ms after the first start but only 1 ms after the last dropped
    // request. It starts a shell only because the second is counted from the last start, so
    // dropped requests do not prolong it.
    launcher.launch(/*reloadStart=*/true);
    EXPECT_EQ(launcher.launchedProcessIds().size(), 2u);
    launcher.launch(/*reloadStart=*/true);
    EXPECT_EQ(log.lines().size(), 2u) << "each burst gets its own line";
    launcher.terminateAll();
}

// The launcher on a real main queue, as in the app: early failures are
// posted there.
struct QueuedLauncher {
    std::shared_ptr<TaskQueue> mainQueue = SystemScheduler::shared().makeSerialQueue("test.WebShellMain");
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<ElectronWebShellLauncher> launcher;

    explicit QueuedLauncher(const fs::path& bundle) {
        ElectronWebShellLauncher::Settings settings;
        settings.runningAsRoot = false;
        settings.mainQueue = mainQueue;
        launcher = std::make_shared<ElectronWebShellLauncher>(Bundle(bundle), alerts, settings);
    }
    // The shells are ended and the launcher is released in one task on the main queue, so neither
    // can overlap a launch or an early failure being handled there.
    ~QueuedLauncher() {
        mainQueue->sync([&] {
            launcher->terminateAll();
            launcher.reset();
        });
    }
    void launch() {
        // sync() makes the launch complete before the test goes on, so the process ids can be read
        // straight afterwards.
        mainQueue->sync([&] { launcher->launch(/*reloadStart=*/true); });
    }
    // Returns as soon as there is an alert, or an empty list once the patience has run out. A test
    // that expects an alert is therefore quick, while one that expects none waits the whole time.
    std::vector<std::pair<std::string, std::string>> alertsWithin(std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::vector<std::pair<std::string, std::string>> seen;
        while (std::chrono::steady_clock::now() < deadline) {
            // The recorder has no lock of its own, so its list is copied on the queue where the
            // alerts are shown.
            mainQueue->sync([&] { seen = alerts->alerts; });
            if (!seen.empty()) break;
            std::this_thread::sleep_for(10ms);
        }
        return seen;
    }
};

TEST(WebShellRequestsTest, AShellThatEndsOnItsOwnIsReapedWithoutAnotherLaunch) {
    // A development checkout: its Electron gets no pipe whose closing would
    // tell of its end.
    WebShellSandbox sandbox;
    const auto checkout = sandbox.root() / "dev";
    sandbox.writeInfo({{"KestovaWebAppBaseURL", "http://localhost:4200"},
                       {"KestovaElectronWebShellPath", checkout.string()}});
    WebShellSandbox::installStub(checkout / "node_modules/electron/dist/electron");
    writeFile(checkout / "main.js", "");
    // Set before the launch, because a child process gets its environment when it starts.
    ScopedEnvironmentVariable exitAtOnce("KESTOVA_TEST_SHELL_EXIT", "1");
    QueuedLauncher queued(sandbox.bundle());
    queued.launch();
    std::vector<pid_t> launched;
    queued.mainQueue->sync([&] { launched = queued.launcher->launchedProcessIds(); });
    ASSERT_EQ(launched.size(), 1u);
    // The record proves that the stub really ran, so that its disappearance below means an end and
    // not a start that never happened.
    ASSERT_TRUE(sandbox.record(launched.front()));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // A process that has ended keeps its /proc entry until its parent waits for it. The entry
    // going away thus shows the reaping, not just the exit.
    while (fs::exists("/proc/" + std::to_string(launched.front())) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(launched.front()))) << "the ended shell was left a zombie";
}

// A shell that writes to standard error, then ends with the given status
// after the given pause.
void embedScriptShell(const WebShellSandbox& sandbox, const std::string& body) {
    sandbox.writeInfo({{"KestovaWebAppBaseURL", kWebAppURL}});
    writeFile(sandbox.shellBundle() / "Info.json", R"({"CFBundleExecutable": "shell"})");
    writeFile(sandbox.shellBundle() / "shell", "#!/bin/sh\n" + body + "\n");
    // The script needs the execute bit to be started and the read bit for sh, which opens the file
    // itself.
    fs::permissions(sandbox.shellBundle() / "shell", fs::perms::owner_all);
}

TEST(WebShellRequestsTest, AShellThatFailsAtOnceIsShownWithItsLastLine) {
    WebShellSandbox sandbox;
    embedScriptShell(sandbox,
                     "echo 'looking for a browser' >&2\n"
                     "echo 'Kestova needs a web browser to open its web app.' >&2\n"
                     "exit 69");
    QueuedLauncher queued(sandbox.bundle());
    CapturedLog log;
    queued.launch();
    const auto alerts = queued.alertsWithin(10s);
    // Two lines went to standard error, but there is one alert and one log line, both with the
    // last line only.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], std::make_pair(std::string("Could not open web app (Electron)"),
                                        std::string("Kestova needs a web browser to open its web app.")));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ElectronWebShellLauncher: Kestova needs a web browser to open its web app."});
}

// Both scripts write to standard error, so output alone must not count as a failure. With exec,
// sleep takes over the process id that the launcher started, and ending that process leaves no
// sleep behind.
TEST(WebShellRequestsTest, AShellThatEndsWellOrKeepsRunningIsNoFailure) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"handed over", "echo 'Opening in existing browser session.' >&2\nexit 0"},
        {"running", "echo 'started' >&2\nexec sleep 60"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        WebShellSandbox sandbox;
        embedScriptShell(sandbox, body);
        QueuedLauncher queued(sandbox.bundle());
        queued.launch();
        // No alert can only be shown by waiting, so each case takes the full 1.5 seconds.
        EXPECT_TRUE(queued.alertsWithin(1500ms).empty());
    }
}

TEST(WebShellRequestsTest, AShellThatFailsSilentlyIsShownWithItsStatus) {
    WebShellSandbox sandbox;
    // With nothing on standard error there is no last line to show, so the message is made from
    // the exit status, here 3.
    embedScriptShell(sandbox, "exit 3");
    QueuedLauncher queued(sandbox.bundle());
    queued.launch();
    const auto alerts = queued.alertsWithin(10s);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].second, "The web app window closed at once (status 3).");
}

}  // namespace
