// The browser web shell, the embedded shell of the build's bundle and of the
// package, with recording stand-ins for the browsers.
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

// kShell is built from this path, so it has to stay first: globals in one file are initialised in
// the order they are written.
const fs::path kBuildBundle = KESTOVA_BUILD_BUNDLE;
const fs::path kShell = kBuildBundle / "Resources/Kestova.app/kestova-web-shell";

// A browser that writes its arguments, one a line, and exits.
class FakeBrowser {
public:
    FakeBrowser() {
        // The script writes to a ".partial" file and renames it at the end, so once record()
        // exists it is complete and arguments() can take its existence as the signal to read.
        writeFile(path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record().string() + ".partial\"\nmv \"" +
                              record().string() + ".partial\" \"" + record().string() + "\"\n");
        fs::permissions(path(), fs::perms::owner_all);
    }
    fs::path path() const { return directory_.path() / "browser"; }
    fs::path record() const { return directory_.path() / "arguments"; }
    fs::path dataHome() const { return directory_.path() / "data"; }
    // Has to match the directory the shell derives from XDG_DATA_HOME, because expectedArguments()
    // compares it literally and the lock tests plant their symlink in it.
    fs::path profile() const { return dataHome() / "Kestova/web-shell"; }

    // The arguments it was started with, waiting for them up to 10 seconds.
    std::optional<std::vector<std::string>> arguments() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // Absent means the browser never recorded a start within the deadline, which a caller can
        // tell apart from a start with unexpected arguments.
        if (!fs::exists(record())) return std::nullopt;
        std::vector<std::string> lines;
        std::istringstream in(readFile(record()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Passing no url leaves KESTOVA_WEB_URL unset for the shell. The data home inside the
    // temporary directory keeps the user's real profile out of the tests.
    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> url) const {
        return {{"KESTOVA_WEB_URL", std::move(url)},
                {"KESTOVA_WEB_SHELL_BROWSER", path().string()},
                {"XDG_DATA_HOME", dataHome().string()}};
    }

    // The order counts, since the tests compare whole vectors: --no-sandbox comes first when
    // wanted, then the profile, the address and the fixed switches.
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

// Runs the shell script directly, without the launcher, so the tests choose its arguments and
// environment themselves. A failed run is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value, and the caller goes on with a default result.
ChildProcessResult runShell(const FakeBrowser& browser, std::vector<std::string> arguments,
                            std::optional<std::string> url = "http://localhost:4200") {
    ChildProcessOptions options;
    options.environment = browser.environment(std::move(url));
    options.timeout = 10s;
    auto result = ChildProcess::run(kShell, arguments, options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ChildProcessResult{};
}

TEST(BrowserWebShellTest, TheBuildBundleOpensTheWebAppInAChromiumAppWindow) {
    FakeBrowser browser;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment;
    // The launcher's child takes these from our own environment, so they are set in this process
    // and held until the test ends. No address is given here: the one expected below has to come
    // from the launcher.
    for (const auto& [name, value] : browser.environment(std::nullopt)) {
        environment.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
    }
    ElectronWebShellLauncher launcher(Bundle(kBuildBundle), std::make_shared<RecordingAlerts>(), /*runningAsRoot=*/true);
    launcher.launch(/*reloadStart=*/true);
    ASSERT_EQ(launcher.launchedProcessIds().size(), 1u);
    auto arguments = browser.arguments();
    // Called only after the arguments were read, as ending the shell's group earlier could stop
    // the browser before it records. It also stands before the ASSERT, which would leave the test
    // and skip it.
    launcher.terminateAll();
    ASSERT_TRUE(arguments) << "the browser never started";
    EXPECT_EQ(*arguments, browser.expectedArguments("http://localhost:4200", /*noSandbox=*/true));
}

TEST(BrowserWebShellTest, ReloadStartAlwaysOpensTheStartPage) {
    FakeBrowser browser;
    auto result = runShell(browser, {"--kestova-reload-start"}, "https://app.example.test/start");
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    // The reload switch is meant for the shell and is absent from what the browser gets. A browser
    // that never started gives an empty optional, which compares unequal and fails here without
    // being dereferenced.
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("https://app.example.test/start"));
}

TEST(BrowserWebShellTest, WithoutReloadStartARunningShellIsLeftAsItIs) {
    FakeBrowser browser;
    fs::create_directories(browser.profile());
    // A live owner (this test) holds the profile, as Chromium marks it.
    fs::create_symlink("somehost-" + std::to_string(getpid()), browser.profile() / "SingletonLock");
    auto result = runShell(browser, {});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_FALSE(fs::exists(browser.record())) << "a second window was opened";

    // The same live lock is still in place, so the switch alone makes the difference between no
    // window and a new one.
    result = runShell(browser, {"--kestova-reload-start"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("http://localhost:4200"));
}

TEST(BrowserWebShellTest, AStaleProfileLockDoesNotKeepTheWindowClosed) {
    FakeBrowser browser;
    fs::create_directories(browser.profile());
    // The number is above the largest process ID Linux can hand out (4194304), so no running
    // process can own this lock by chance.
    fs::create_symlink("somehost-999999999", browser.profile() / "SingletonLock");
    auto result = runShell(browser, {});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("http://localhost:4200"));
}

TEST(BrowserWebShellTest, WithoutAnAddressItSaysSoAndOpensNothing) {
    FakeBrowser browser;
    auto result = runShell(browser, {"--kestova-reload-start"}, std::nullopt);
    EXPECT_EQ(result.exitStatus, 64);
    EXPECT_EQ(result.standardError, "kestova-web-shell: KESTOVA_WEB_URL is not set; start the shell from the companion\n");
    EXPECT_FALSE(fs::exists(browser.record()));
}

// A PATH of its own: the tools the shell needs and stand-ins of the given
// browsers, each recording its name and arguments, one a line.
class BrowserPath {
public:
    explicit BrowserPath(const std::vector<std::string>& programs) {
        fs::create_directories(bin());
        for (const char* tool : {"/bin/mkdir", "/bin/readlink", "/usr/bin/setsid"}) {
            fs::create_symlink(tool, bin() / fs::path(tool).filename());
        }
        for (const auto& program : programs) {
            writeFile(bin() / program, "#!/bin/sh\n{ echo \"${0##*/}\"; printf '%s\\n' \"$@\"; } > \"" +
                                           record().string() + ".partial\"\n/bin/mv \"" + record().string() +
                                           ".partial\" \"" + record().string() + "\"\n");
            fs::permissions(bin() / program, fs::perms::owner_all);
        }
    }
    fs::path bin() const { return directory_.path() / "bin"; }
    fs::path record() const { return directory_.path() / "started"; }
    fs::path dataHome() const { return directory_.path() / "data"; }

    ChildProcessResult runShell() const {
        ChildProcessOptions options;
        // The browser override is unset so that one from the developer's environment cannot bypass
        // the search of PATH.
        options.environment = {{"PATH", bin().string()},
                               {"KESTOVA_WEB_URL", "https://app.example.test/"},
                               {"KESTOVA_WEB_SHELL_BROWSER", std::nullopt},
                               {"XDG_DATA_HOME", dataHome().string()}};
        options.timeout = 10s;
        auto result = ChildProcess::run(kShell, {"--kestova-reload-start"}, options);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : ChildProcessResult{};
    }

    // The started program's name and arguments, waiting up to 10 seconds.
    std::vector<std::string> started() const {
        // An empty result means nothing was started in time; otherwise the first line is the
        // program's name and the rest are its arguments.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::vector<std::string> lines;
        if (!fs::exists(record())) return lines;
        std::istringstream in(readFile(record()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TemporaryDirectory directory_{"kestova-browser-path"};
};

TEST(BrowserWebShellTest, OpensTheFirstChromiumFamilyBrowserOnThePathElseTheDefaultBrowser) {
    struct Case {
        std::vector<std::string> programs;
        std::string expectedProgram;
    };
    // The order within a case carries no meaning, as the programs are just files in one directory;
    // the shell's own preference decides. So google-chrome-stable wins although it is listed
    // second, and brave-browser wins over microsoft-edge. Firefox is passed over for xdg-open.
    const std::vector<Case> cases = {
        {{"chromium", "google-chrome", "xdg-open"}, "chromium"},
        {{"google-chrome", "google-chrome-stable"}, "google-chrome-stable"},
        {{"microsoft-edge", "brave-browser"}, "brave-browser"},
        {{"microsoft-edge", "xdg-open"}, "microsoft-edge"},
        {{"firefox", "xdg-open"}, "xdg-open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedProgram);
        BrowserPath path(c.programs);
        const auto result = path.runShell();
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        const auto started = path.started();
        // Has to be an ASSERT: front() and begin() + 1 below are undefined on an empty vector.
        ASSERT_FALSE(started.empty()) << "nothing was started";
        EXPECT_EQ(started.front(), c.expectedProgram);
        const std::vector<std::string> arguments(started.begin() + 1, started.end());
        if (c.expectedProgram == "xdg-open") {
            // The default browser may be of any kind, so it gets the bare address and none of the
            // Chromium switches.
            EXPECT_EQ(arguments, std::vector<std::string>{"https://app.example.test/"});
        } else {
            EXPECT_EQ(arguments, (std::vector<std::string>{
                                     "--user-data-dir=" + (path.dataHome() / "Kestova/web-shell").string(),
                                     "--app=https://app.example.test/", "--class=KestovaWebShell", "--no-first-run",
                                     "--no-default-browser-check", "--password-store=basic"}));
            // The shell creates the profile directory itself, and it has to be 0700: the mask
            // keeps all permission bits, so any access for group or others fails the comparison.
            EXPECT_EQ(fs::status(path.dataHome() / "Kestova/web-shell").permissions() & fs::perms::all,
                      fs::perms::owner_all);
        }
    }
}

TEST(BrowserWebShellTest, WithNoBrowserAtAllItNamesWhatToInstallInOneLine) {
    // Firefox alone, without xdg-open, leaves the shell neither a Chromium browser nor a default
    // one to fall back on.
    BrowserPath path({"firefox"});
    const auto result = path.runShell();
    EXPECT_EQ(result.exitStatus, 69);
    // The message has to stay on one line, because WebShellStartWatch passes on only the last
    // non-blank line; a second line would hide the first from the user.
    EXPECT_EQ(result.standardError,
              "Kestova needs a web browser to open its web app. Install the chromium package (or Google Chrome, "
              "Brave or Microsoft Edge) and try again.\n");
    EXPECT_FALSE(fs::exists(path.record()));
}

}  // namespace
