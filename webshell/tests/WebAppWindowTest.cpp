// One web app window: while the window the launcher started runs, a launch
// brings it forward over its browser's DevTools pipe, and a reload start
// loads the start page in it; with the build bundle's web shell and a
// stand-in browser, and with headless Chromium for the pipe itself.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <unistd.h>

#include "core/Log.h"
#include "core/Scheduler.h"
#include "platform/GroupLeaderProcess.h"
#include "webshell/DevToolsPipe.h"
#include "webshell/ElectronWebShellLauncher.h"
#include "webshell/WebAppWindowRemote.h"
#include "webshell/tests/WebShellTestSupport.h"

extern char** environ;

using namespace kestova;
using namespace kestova::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Named, so that its helpers hide those of the other test files of a unity build.
namespace web_app_window_test {

const fs::path kBuildBundle = KESTOVA_BUILD_BUNDLE;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds patience = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

std::vector<nlohmann::json> jsonLines(const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded()) lines.push_back(std::move(value));
    }
    return lines;
}

bool hasArgument(const nlohmann::json& start, const std::string& argument) {
    for (const auto& value : start["arguments"]) {
        if (value == argument) return true;
    }
    return false;
}

// The build bundle's web shell with the stand-in browser, launched on a
// real main queue as in the app.
class WindowSandbox {
public:
    WindowSandbox() {
        for (const auto& [name, value] : std::map<std::string, std::string>{
                 {"KESTOVA_WEB_SHELL_BROWSER", KESTOVA_TEST_BROWSER},
                 {"XDG_DATA_HOME", (directory_.path() / "data").string()},
                 {"XDG_STATE_HOME", (directory_.path() / "state").string()},
                 {"KESTOVA_TEST_BROWSER_STARTS", starts().string()},
                 {"KESTOVA_TEST_BROWSER_COMMANDS", commands().string()}}) {
            environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
        }
        ElectronWebShellLauncher::Settings settings;
        settings.runningAsRoot = false;
        settings.mainQueue = mainQueue;
        settings.coalescingInterval = {};
        settings.terminationGracePeriod = 2s;
        launcher = std::make_shared<ElectronWebShellLauncher>(Bundle(kBuildBundle), alerts, settings);
    }
    ~WindowSandbox() {
        mainQueue->sync([&] {
            launcher->terminateAll();
            launcher.reset();
        });
    }

    fs::path starts() const { return directory_.path() / "starts"; }
    fs::path commands() const { return directory_.path() / "commands"; }

    void launch(bool reloadStart) {
        mainQueue->sync([&] { launcher->launch(reloadStart); });
    }
    bool holdsRunningWindow() {
        bool holds = false;
        mainQueue->sync([&] { holds = launcher->holdsRunningWindow(); });
        return holds;
    }
    std::vector<pid_t> launched() {
        std::vector<pid_t> ids;
        mainQueue->sync([&] { ids = launcher->launchedProcessIds(); });
        return ids;
    }
    // The methods of the commands the browser got since the last call, once
    // count of them have come.
    std::vector<nlohmann::json> nextCommands(std::size_t count) {
        eventually([&] { return jsonLines(commands()).size() >= seenCommands_ + count; });
        auto all = jsonLines(commands());
        std::vector<nlohmann::json> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seenCommands_, all.size())),
                                          all.end());
        seenCommands_ = all.size();
        for (auto& command : fresh) command.erase("id");
        return fresh;
    }

    std::shared_ptr<TaskQueue> mainQueue = SystemScheduler::shared().makeSerialQueue("test.WebAppWindowMain");
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<ElectronWebShellLauncher> launcher;

private:
    TemporaryDirectory directory_{"kestova-web-app-window"};
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
    std::size_t seenCommands_ = 0;
};

TEST(WebAppWindowTest, ALaunchBringsTheRunningWindowForwardAndAReloadStartShowsTheStartPageInIt) {
    CapturedLog log;
    WindowSandbox sandbox;
    sandbox.launch(/*reloadStart=*/true);
    ASSERT_TRUE(eventually([&] { return jsonLines(sandbox.starts()).size() == 1; })) << "the browser never started";
    EXPECT_TRUE(hasArgument(jsonLines(sandbox.starts()).front(), "--remote-debugging-pipe"));
    ASSERT_TRUE(sandbox.holdsRunningWindow());

    sandbox.launch(/*reloadStart=*/true);
    EXPECT_EQ(sandbox.nextCommands(5),
              (std::vector<nlohmann::json>{
                  {{"method", "Target.getTargets"}, {"params", nlohmann::json::object()}},
                  {{"method", "Target.attachToTarget"}, {"params", {{"targetId", "PAGE-1"}, {"flatten", true}}}},
                  {{"method", "Page.navigate"},
                   {"params", {{"url", "http://localhost:4200"}}},
                   {"sessionId", "SESSION-1"}},
                  {{"method", "Target.detachFromTarget"}, {"params", {{"sessionId", "SESSION-1"}}}},
                  {{"method", "Target.activateTarget"}, {"params", {{"targetId", "PAGE-1"}}}},
              }));

    sandbox.launch(/*reloadStart=*/false);
    EXPECT_EQ(sandbox.nextCommands(2),
              (std::vector<nlohmann::json>{
                  {{"method", "Target.getTargets"}, {"params", nlohmann::json::object()}},
                  {{"method", "Target.activateTarget"}, {"params", {{"targetId", "PAGE-1"}}}},
              }));
    EXPECT_EQ(jsonLines(sandbox.starts()).size(), 1u) << "a second window was opened";
    EXPECT_TRUE(sandbox.alerts->alerts.empty());
    EXPECT_EQ(log.count("ElectronWebShellLauncher: bringing the running web app window forward with its start page"),
              1u);
    EXPECT_EQ(log.count("ElectronWebShellLauncher: bringing the running web app window forward"), 1u);
    EXPECT_TRUE(log.linesContaining("did not come forward").empty());

    // The user closes the window: the browser goes, and is reaped.
    const auto launched = sandbox.launched();
    ASSERT_EQ(launched.size(), 1u);
    kill(launched.front(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !sandbox.holdsRunningWindow(); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(launched.front())); }, 5s))
        << "the closed window's process was left unreaped";

    // The next launch opens a new window.
    sandbox.launch(/*reloadStart=*/true);
    ASSERT_TRUE(eventually([&] { return jsonLines(sandbox.starts()).size() == 2; }));
    EXPECT_TRUE(sandbox.holdsRunningWindow());

    // Quit asks the browser to close as a user's quit does, before any signal.
    const auto before = std::chrono::steady_clock::now();
    sandbox.mainQueue->sync([&] { sandbox.launcher->terminateAll(); });
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the browser that closed was waited for all the same";
    EXPECT_EQ(sandbox.nextCommands(1),
              (std::vector<nlohmann::json>{{{"method", "Browser.close"}, {"params", nlohmann::json::object()}}}));
}

TEST(WebAppWindowTest, ABrowserWhoseWindowWasClosedGetsAWindowAgain) {
    ScopedEnvironmentVariable noPage("KESTOVA_TEST_BROWSER_NO_PAGE", "1");
    WindowSandbox sandbox;
    sandbox.launch(/*reloadStart=*/true);
    ASSERT_TRUE(eventually([&] { return jsonLines(sandbox.starts()).size() == 1; }));
    sandbox.launch(/*reloadStart=*/false);
    ASSERT_TRUE(eventually([&] { return jsonLines(sandbox.starts()).size() == 2; }));
    const auto second = jsonLines(sandbox.starts()).back();
    // The pipe stays with the running browser.
    EXPECT_FALSE(hasArgument(second, "--remote-debugging-pipe"));
    EXPECT_TRUE(sandbox.holdsRunningWindow());

    // Quit waits for the closing browser only; the other shell gets SIGTERM at once.
    const auto before = std::chrono::steady_clock::now();
    sandbox.mainQueue->sync([&] { sandbox.launcher->terminateAll(); });
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(sandbox.launched().empty());
}

TEST(WebAppWindowTest, ABrowserThatLetItsPipeGoIsStartedAfreshWithANewOne) {
    ScopedEnvironmentVariable dropPipe("KESTOVA_TEST_BROWSER_DROP_PIPE", "1");
    WindowSandbox sandbox;
    for (std::size_t start = 1; start <= 3; ++start) {
        sandbox.launch(/*reloadStart=*/true);
        ASSERT_TRUE(eventually([&] { return jsonLines(sandbox.starts()).size() == start; }));
        EXPECT_TRUE(hasArgument(jsonLines(sandbox.starts()).back(), "--remote-debugging-pipe"));
        // Asked at once or after the launcher noticed: either way a new start.
        if (start == 2) eventually([&] { return !sandbox.holdsRunningWindow(); });
    }
}

// Headless Chromium on the other end of the pipe, as the web shell runs it.
TEST(WebAppWindowTest, ChromiumLoadsTheStartPageAndComesForwardOverThePipe) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is missing; scripts/bootstrap installs it";
    TemporaryDirectory profile("kestova-chromium-pipe");
    auto pipe = DevToolsPipe::create();
    ASSERT_TRUE(pipe) << pipe.error();
    GroupLeaderProcessOptions options;
    options.executable = "/usr/bin/chromium";
    options.arguments = {"--headless", "--remote-debugging-pipe", "--user-data-dir=" + profile.path().string(),
                         "--no-first-run", "--disable-gpu", "--log-level=3", "about:blank"};
    if (geteuid() == 0) options.arguments.insert(options.arguments.begin(), "--no-sandbox");
    // A temporary directory of its own, to see that it cleans up after itself.
    const auto temporary = profile.path() / "tmp";
    fs::create_directories(temporary);
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("TMPDIR=")) options.environment.emplace_back(*entry);
    }
    options.environment.push_back("TMPDIR=" + temporary.string());
    options.inheritedDescriptors = {(*pipe)->browserCommandEnd(), (*pipe)->browserAnswerEnd()};
    auto browser = GroupLeaderProcess::spawn(options);
    ASSERT_TRUE(browser) << browser.error();
    (*pipe)->closeBrowserEnds();

    auto mainQueue = SystemScheduler::shared().makeSerialQueue("test.ChromiumPipeMain");
    std::shared_ptr<WebAppWindowRemote> remote;
    std::promise<void> closed;
    mainQueue->sync([&] {
        remote = WebAppWindowRemote::start(std::move(*pipe), mainQueue, [&closed] { closed.set_value(); }, 30s);
    });
    const std::string start = "data:text/html,<title>Kestova start</title>";
    std::promise<bool> brought;
    mainQueue->async([&] {
        remote->bringForward(/*reloadStart=*/true, start, {}, [&brought](bool ok) { brought.set_value(ok); });
    });
    auto broughtFuture = brought.get_future();
    ASSERT_EQ(broughtFuture.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(broughtFuture.get());

    // The page reports its new address once the navigation has committed.
    std::optional<std::string> address;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (address != start && std::chrono::steady_clock::now() < deadline) {
        std::promise<std::optional<std::string>> answer;
        mainQueue->async([&] { remote->pageAddress([&answer](auto url) { answer.set_value(url); }); });
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        address = future.get();
        if (address != start) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(address, start);

    // Quit's close ends the browser cleanly (no "Crashed" profile, no stale
    // lock), and the pipe says so.
    mainQueue->async([&] { remote->closeBrowser(); });
    EXPECT_TRUE(browser->waitForExit(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
    browser->killGroup();
    EXPECT_FALSE(fs::is_symlink(profile.path() / "SingletonLock"));
    EXPECT_TRUE(fs::is_empty(temporary)) << "the browser left its temporary files";
    const auto preferences = nlohmann::json::parse(readFile(profile.path() / "Default/Preferences"), nullptr, false);
    ASSERT_FALSE(preferences.is_discarded());
    // A browser killed outright stays "Crashed" and offers to restore its pages.
    EXPECT_EQ(preferences["profile"].value("exit_type", "Crashed"), "Normal");
    mainQueue->sync([&] { remote.reset(); });
}

}  // namespace web_app_window_test
