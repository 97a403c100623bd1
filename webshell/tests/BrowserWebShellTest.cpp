// The development web shell in the build's bundle, with a recording stand-in
// for the browser.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "webshell/ElectronWebShellLauncher.h"
#include "webshell/tests/WebShellTestSupport.h"

using namespace kestova;
using namespace kestova::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kBuildBundle = KESTOVA_BUILD_BUNDLE;
const fs::path kShell = kBuildBundle / "Resources/Kestova.app/kestova-web-shell";

// A browser that writes its arguments, one a line, and exits.
class FakeBrowser {
public:
    FakeBrowser() {
        writeFile(path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record().string() + ".partial\"\nmv \"" +
                              record().string() + ".partial\" \"" + record().string() + "\"\n");
        fs::permissions(path(), fs::perms::owner_all);
    }
    fs::path path() const { return directory_.path() / "browser"; }
    fs::path record() const { return directory_.path() / "arguments"; }
    fs::path configHome() const { return directory_.path() / "config"; }
    fs::path profile() const { return configHome() / "kestova-web-shell"; }

    // The arguments it was started with, waiting for them up to 10 seconds.
    std::optional<std::vector<std::string>> arguments() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!fs::exists(record())) return std::nullopt;
        std::vector<std::string> lines;
        std::istringstream in(readFile(record()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> url) const {
        return {{"KESTOVA_WEB_URL", std::move(url)},
                {"KESTOVA_WEB_SHELL_BROWSER", path().string()},
                {"XDG_CONFIG_HOME", configHome().string()}};
    }

    std::vector<std::string> expectedArguments(const std::string& url, bool noSandbox = false) const {
        std::vector<std::string> expected;
        if (noSandbox) expected.push_back("--no-sandbox");
        for (auto argument : {"--user-data-dir=" + profile().string(), "--app=" + url,
                              std::string("--class=KestovaWebShell"), std::string("--no-first-run"),
                              std::string("--no-default-browser-check"), std::string("--password-store=basic")}) {
            expected.push_back(argument);
        }
        return expected;
    }

private:
    TemporaryDirectory directory_{"kestova-browser"};
};

ChildProcessResult runShell(const FakeBrowser& browser, std::vector<std::string> arguments,
                            std::optional<std::string> url = "http://localhost:4200") {
    ChildProcessOptions options;
    options.environment = browser.environment(std::move(url));
    options.timeout = 10s;
    auto result = ChildProcess::run(kShell, arguments, options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ChildProcessResult{};
}

TEST(DevelopmentWebShellTest, TheDevelopmentBundleOpensTheWebAppInAChromiumAppWindow) {
    FakeBrowser browser;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment;
    for (const auto& [name, value] : browser.environment(std::nullopt)) {
        environment.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
    }
    ElectronWebShellLauncher launcher(Bundle(kBuildBundle), std::make_shared<RecordingAlerts>(), /*runningAsRoot=*/true);
    launcher.launch(/*reloadStart=*/true);
    ASSERT_EQ(launcher.launchedProcessIds().size(), 1u);
    auto arguments = browser.arguments();
    launcher.terminateAll();
    ASSERT_TRUE(arguments) << "the browser never started";
    EXPECT_EQ(*arguments, browser.expectedArguments("http://localhost:4200", /*noSandbox=*/true));
}

TEST(DevelopmentWebShellTest, ReloadStartAlwaysOpensTheStartPage) {
    FakeBrowser browser;
    auto result = runShell(browser, {"--kestova-reload-start"}, "https://app.example.test/start");
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("https://app.example.test/start"));
}

TEST(DevelopmentWebShellTest, WithoutReloadStartARunningShellIsLeftAsItIs) {
    FakeBrowser browser;
    fs::create_directories(browser.profile());
    // A live owner (this test) holds the profile, as Chromium marks it.
    fs::create_symlink("somehost-" + std::to_string(getpid()), browser.profile() / "SingletonLock");
    auto result = runShell(browser, {});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_FALSE(fs::exists(browser.record())) << "a second window was opened";

    result = runShell(browser, {"--kestova-reload-start"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("http://localhost:4200"));
}

TEST(DevelopmentWebShellTest, AStaleProfileLockDoesNotKeepTheWindowClosed) {
    FakeBrowser browser;
    fs::create_directories(browser.profile());
    fs::create_symlink("somehost-999999999", browser.profile() / "SingletonLock");
    auto result = runShell(browser, {});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("http://localhost:4200"));
}

TEST(DevelopmentWebShellTest, WithoutAnAddressItSaysSoAndOpensNothing) {
    FakeBrowser browser;
    auto result = runShell(browser, {"--kestova-reload-start"}, std::nullopt);
    EXPECT_EQ(result.exitStatus, 64);
    EXPECT_EQ(result.standardError, "kestova-web-shell: KESTOVA_WEB_URL is not set; start the shell from the companion\n");
    EXPECT_FALSE(fs::exists(browser.record()));
}

}  // namespace
