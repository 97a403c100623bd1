// The browser web shell, the embedded shell of the build's bundle and of the
// package, with recording stand-ins for the browsers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "testsupport/BackgroundProcess.h"
#include "webshell/ElectronWebShellLauncher.h"
#include "webshell/tests/WebShellTestSupport.h"

using namespace kestova;
using namespace kestova::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The path is compiled in by the build, so these tests run the shell of the bundle just built,
// with only the browser replaced.
const fs::path kBuildBundle = KESTOVA_BUILD_BUNDLE;
const fs::path kShell = kBuildBundle / "Resources/Kestova.app/kestova-web-shell";

// A browser that writes its arguments, one a line, and exits.
class FakeBrowser {
public:
    FakeBrowser() {
        // The arguments go to a ".partial" file that is then renamed, so the record appears
        // complete. arguments() waits for the file to exist and could otherwise read half of it.
        writeFile(path(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record().string() + ".partial\"\nmv \"" +
                              record().string() + ".partial\" \"" + record().string() + "\"\n");
        fs::permissions(path(), fs::perms::owner_all);
    }
    fs::path path() const { return directory_.path() / "browser"; }
    fs::path record() const { return directory_.path() / "arguments"; }
    fs::path dataHome() const { return directory_.path() / "data"; }
    fs::path stateHome() const { return directory_.path() / "state"; }
    fs::path profile() const { return dataHome() / "Kestova/web-shell"; }

    // The arguments it was started with, waiting for them up to 10 seconds.
    std::optional<std::vector<std::string>> arguments() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // A browser that never started gives nullopt, which is unequal to any expected list, so
        // the comparison in the test fails instead of reading a missing file.
        if (!fs::exists(record())) return std::nullopt;
        std::vector<std::string> lines;
        std::istringstream in(readFile(record()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // An absent value means the variable is to be unset, which keeps settings of the session
    // running the tests from changing the result. The data and state homes lie in the temporary
    // directory, away from the user's real profile.
    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> url) const {
        return {{"KESTOVA_WEB_URL", std::move(url)},
                {"KESTOVA_WEB_SHELL_BROWSER", path().string()},
                {"KESTOVA_WEB_SHELL_CLASS", std::nullopt},
                {"KESTOVA_WEB_SHELL_BASIC_PASSWORD_STORE", std::nullopt},
                {"XDG_DATA_HOME", dataHome().string()},
                {"XDG_STATE_HOME", stateHome().string()}};
    }

    // Tests compare the whole list, so order counts and an unexpected extra flag fails them too.
    // Tests that expect one more flag insert it at the front.
    std::vector<std::string> expectedArguments(const std::string& url, bool noSandbox = false) const {
        std::vector<std::string> expected;
        if (noSandbox) expected.push_back("--no-sandbox");
        for (auto argument : {"--user-data-dir=" + profile().string(), "--app=" + url,
                              std::string("--class=app.kestova.Companion"), std::string("--no-first-run"),
                              std::string("--no-default-browser-check")}) {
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
    // When the shell cannot be run at all, the expectation above has already failed the test; the
    // default result merely lets the caller go on.
    return result ? *result : ChildProcessResult{};
}

TEST(BrowserWebShellTest, TheBuildBundleOpensTheWebAppInAChromiumAppWindow) {
    FakeBrowser browser;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment;
    for (const auto& [name, value] : browser.environment(std::nullopt)) {
        environment.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));
    }
    // Root is claimed through the constructor, whoever runs the test, and is the reason
    // --no-sandbox is expected below.
    ElectronWebShellLauncher launcher(Bundle(kBuildBundle), std::make_shared<RecordingAlerts>(), /*runningAsRoot=*/true);
    launcher.launch(/*reloadStart=*/true);
    ASSERT_EQ(launcher.launchedProcessIds().size(), 1u);
    // Waiting for the record comes before terminateAll(), which could otherwise end the shell
    // before the browser has written. The assertion comes after it, so that a failure does not
    // leave a shell running.
    auto arguments = browser.arguments();
    launcher.terminateAll();
    ASSERT_TRUE(arguments) << "the browser never started";
    EXPECT_EQ(*arguments, browser.expectedArguments("http://localhost:4200", /*noSandbox=*/true));
}

TEST(BrowserWebShellTest, ReloadStartAlwaysOpensTheStartPage) {
    FakeBrowser browser;
    auto result = runShell(browser, {"--kestova-reload-start"}, "https://app.example.test/start");
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("https://app.example.test/start"));
}

std::string hostName() {
    // Zero-filled and passed with one byte less than its size, so the name stays terminated even
    // if it is cut short.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Chromium marks a profile in use with a SingletonLock symbolic link whose target is host and
// process id, such as "box-4321". The cases vary one part of that at a time: the host, the
// process, its profile or the number. Only a lock that names this host and a live browser of this
// profile may keep a window from opening.
TEST(BrowserWebShellTest, WithoutReloadStartOnlyABrowserOfThisProfileOnThisHostCountsAsRunning) {
    FakeBrowser browser;
    fs::create_directories(browser.profile());
    // A live process that is a browser of this profile, as /proc shows it.
    BackgroundProcess owner("/bin/sh",
                            {"-c", "sleep 60; exit 0", "browser", "--user-data-dir=" + browser.profile().string()});
    BackgroundProcess otherProfile("/bin/sh", {"-c", "sleep 60; exit 0", "browser", "--user-data-dir=/elsewhere"});
    struct Case {
        std::string name;
        std::string lock;
        bool opensWindow;
    };
    // "otherhost-" carries the live owner's pid, so the host alone makes the difference. getpid()
    // is the test itself, alive but without the profile flag, and 999999999 is above the highest
    // pid Linux hands out.
    const std::vector<Case> cases = {
        {"this profile's browser on this host", hostName() + "-" + std::to_string(owner.pid()), false},
        {"another host", "otherhost-" + std::to_string(owner.pid()), true},
        {"a live process that is no browser of the profile", hostName() + "-" + std::to_string(getpid()), true},
        {"a browser of another profile", hostName() + "-" + std::to_string(otherProfile.pid()), true},
        {"a process that is gone", hostName() + "-999999999", true},
        {"no number", hostName() + "-", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A record left by the previous case would be taken for this one's, and create_symlink()
        // fails when the name already exists.
        fs::remove(browser.record());
        fs::remove(browser.profile() / "SingletonLock");
        // The link points at no file; its target text is the data, so it has to be read as a link
        // and not followed.
        fs::create_symlink(c.lock, browser.profile() / "SingletonLock");
        auto result = runShell(browser, {});
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        if (c.opensWindow) {
            EXPECT_EQ(browser.arguments(), browser.expectedArguments("http://localhost:4200"));
        } else {
            // Nothing signals that a browser did not start, so a late one is given a moment to
            // show itself before its absence is checked.
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(fs::exists(browser.record())) << "a second window was opened";
        }
    }
    // Reload start opens the start page even while the window runs.
    fs::remove(browser.profile() / "SingletonLock");
    fs::create_symlink(cases.front().lock, browser.profile() / "SingletonLock");
    auto result = runShell(browser, {"--kestova-reload-start"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(browser.arguments(), browser.expectedArguments("http://localhost:4200"));
}

TEST(BrowserWebShellTest, TheDesktopKeyringKeepsTheProfileSecretsUnlessBasicIsAskedFor) {
    FakeBrowser browser;
    auto environment = browser.environment("http://localhost:4200");
    // environment() leaves this variable unset, so the tests comparing whole lists already show
    // that no password store flag is passed by default. Here it is set, and the flag is expected
    // ahead of the usual ones.
    environment["KESTOVA_WEB_SHELL_BASIC_PASSWORD_STORE"] = "1";
    ChildProcessOptions options{.timeout = 10s, .environment = environment};
    auto result = ChildProcess::run(kShell, {"--kestova-reload-start"}, options);
    ASSERT_TRUE(result && result->succeeded());
    auto expected = browser.expectedArguments("http://localhost:4200");
    expected.insert(expected.begin(), "--password-store=basic");
    EXPECT_EQ(browser.arguments(), expected);
}

TEST(BrowserWebShellTest, TheWindowClassComesFromTheCompanion) {
    FakeBrowser browser;
    auto environment = browser.environment("http://localhost:4200");
    environment["KESTOVA_WEB_SHELL_CLASS"] = "app.kestova.Companion.stage";
    ChildProcessOptions options{.timeout = 10s, .environment = environment};
    auto result = ChildProcess::run(kShell, {"--kestova-reload-start"}, options);
    ASSERT_TRUE(result && result->succeeded());
    auto arguments = browser.arguments();
    ASSERT_TRUE(arguments);
    // Looks for this one flag among the rest; the default class, used when the variable is unset,
    // is covered by expectedArguments() in other tests.
    EXPECT_NE(std::find(arguments->begin(), arguments->end(), "--class=app.kestova.Companion.stage"), arguments->end());
}

TEST(BrowserWebShellTest, TheDevToolsPipeIsPassedOnOnlyWhenTheCompanionHoldsOne) {
    FakeBrowser browser;
    // The companion's own flag is expected to reach the browser as --remote-debugging-pipe and not
    // under its own name. Runs without it compare whole lists as well, which shows the flag is
    // left out there.
    auto result = runShell(browser, {"--kestova-devtools-pipe", "--kestova-reload-start"});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    auto expected = browser.expectedArguments("http://localhost:4200");
    expected.insert(expected.begin(), "--remote-debugging-pipe");
    EXPECT_EQ(browser.arguments(), expected);
}

TEST(BrowserWebShellTest, TheBrowsersOutputGoesToAnOwnerOnlyFileOfItsOwn) {
    TemporaryDirectory directory("kestova-chatty-browser");
    const auto chatty = directory.path() / "browser";
    // One line to each stream, so that the log's content shows both were redirected to the same
    // file and kept in order.
    writeFile(chatty, "#!/bin/sh\necho 'browser says hello'\necho 'browser complains' >&2\n");
    fs::permissions(chatty, fs::perms::owner_all);
    ChildProcessOptions options{.timeout = 10s,
                                .environment = {{"KESTOVA_WEB_URL", "http://localhost:4200"},
                                                {"KESTOVA_WEB_SHELL_BROWSER", chatty.string()},
                                                {"XDG_DATA_HOME", (directory.path() / "data").string()},
                                                {"XDG_STATE_HOME", (directory.path() / "state").string()}}};
    auto result = ChildProcess::run(kShell, {"--kestova-reload-start"}, options);
    ASSERT_TRUE(result && result->succeeded());
    EXPECT_EQ(result->standardOutput, "");
    // The start watch reports the last line of a shell's standard error, so browser chatter on
    // that stream could take the place of the shell's own message.
    EXPECT_EQ(result->standardError, "");
    const auto log = directory.path() / "state/Kestova/web-shell.log";
    EXPECT_EQ(readFile(log), "browser says hello\nbrowser complains\n");
    // Masking with perms::all keeps the nine permission bits: 0600 is expected for the log and,
    // below, 0700 for its directory.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(log.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(BrowserWebShellTest, AProfileThatIsALinkIsRefusedAndAnOpenProfileIsClosedToOthers) {
    {
        FakeBrowser browser;
        TemporaryDirectory elsewhere("kestova-elsewhere");
        // The link can only be made once its parent exists; the profile itself must not, since it
        // is the link that takes its place.
        fs::create_directories(browser.profile().parent_path());
        fs::create_directory_symlink(elsewhere.path(), browser.profile());
        auto result = runShell(browser, {"--kestova-reload-start"});
        EXPECT_EQ(result.exitStatus, 73);
        EXPECT_EQ(result.standardError, "Kestova could not open its web app: its browser profile " +
                                            browser.profile().string() +
                                            " is a symbolic link. Remove the link and try again.\n");
        EXPECT_FALSE(fs::exists(browser.record()));
        // An empty target shows that the shell refused before writing anything through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
    {
        FakeBrowser browser;
        fs::create_directories(browser.profile());
        // Set explicitly to 0777, because the mode a new directory gets depends on the umask. The
        // shell is expected to narrow it to 0700 and still use the profile.
        fs::permissions(browser.profile(), fs::perms::all);
        auto result = runShell(browser, {"--kestova-reload-start"});
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_EQ(fs::status(browser.profile()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(browser.arguments(), browser.expectedArguments("http://localhost:4200"));
    }
}

TEST(BrowserWebShellTest, WithoutAnAddressItSaysSoAndOpensNothing) {
    FakeBrowser browser;
    auto result = runShell(browser, {"--kestova-reload-start"}, std::nullopt);
    EXPECT_EQ(result.exitStatus, 64);
    // The message is a single line that says what to do, which suits the start watch: it keeps
    // just the last non-blank line for its report.
    EXPECT_EQ(result.standardError, "kestova-web-shell: KESTOVA_WEB_URL is not set; start the shell from the companion\n");
    EXPECT_FALSE(fs::exists(browser.record()));
}

// Runs the shell where /snap holds the given directory: a private mount
// namespace whose root is a copy of ours with that directory on /snap.
const char* kWithSnapDirectory = R"(set -e
root="$1"; snap="$2"; shift 2
mount -t tmpfs tmpfs "$root"
for entry in /*; do
  name="${entry#/}"
  [ "$name" = snap ] && continue
  if [ -L "$entry" ]; then cp -P "$entry" "$root/$name"
  elif [ -d "$entry" ]; then mkdir "$root/$name"; mount --rbind "$entry" "$root/$name"
  fi
done
mkdir "$root/snap"
mount --bind "$snap" "$root/snap"
exec chroot "$root" /usr/bin/env "$@"
)";

// The shell must see a /snap directory that the test controls, so it runs in a changed root. The
// script binds the top-level directories there, copies symbolic links and puts the test's
// directory on /snap; plain files in / are left out. The private propagation passed to unshare
// keeps these mounts from reaching the host, and set -e stops the script before chroot if a step
// fails.
TEST(BrowserWebShellTest, ASnapBrowserKeepsItsProfileWhereTheSnapMayWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    struct Case {
        // The snap name is expected from either form of path: "bin/chromium" gives chromium from
        // the program's name, and "brave/412/opt/..." gives brave from its first directory.
        std::string browserPath;  // inside /snap
        std::optional<std::string> chosenBrowser;
        std::string snapName;
    };
    const std::vector<Case> cases = {
        {"bin/chromium", std::nullopt, "chromium"},
        {"brave/412/opt/brave.com/brave/brave", "/snap/brave/412/opt/brave.com/brave/brave", "brave"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.browserPath);
        TemporaryDirectory directory("kestova-snap");
        const auto snap = directory.path() / "snap";
        const auto home = directory.path() / "home";
        const auto record = directory.path() / "arguments";
        fs::create_directories(home);
        fs::create_directories(directory.path() / "root");
        fs::create_directories((snap / c.browserPath).parent_path());
        // The record is an absolute path outside /snap. It leads to the same file inside the new
        // root, because the top-level directories are bound there.
        writeFile(snap / c.browserPath, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + "\"\n");
        fs::permissions(snap / c.browserPath, fs::perms::owner_all);

        // For sh -c, "sh" is $0, the new root is $1 and the snap directory is $2. After "shift 2"
        // the rest goes to env, which needs its -u options first, then the assignments, then the
        // command.
        std::vector<std::string> arguments{"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                           kWithSnapDirectory, "sh", (directory.path() / "root").string(),
                                           snap.string(), "-u", "XDG_DATA_HOME", "-u", "KESTOVA_WEB_SHELL_BROWSER",
                                           "HOME=" + home.string(), "PATH=/snap/bin:/usr/bin:/bin",
                                           "KESTOVA_WEB_URL=https://app.example.test",
                                           "XDG_STATE_HOME=" + (directory.path() / "state").string()};
        // This assignment takes effect although -u names the same variable, as env unsets first
        // and assigns afterwards. In the first case it stays unset, and the browser has to be
        // found through /snap/bin in PATH.
        if (c.chosenBrowser) arguments.push_back("KESTOVA_WEB_SHELL_BROWSER=" + *c.chosenBrowser);
        arguments.insert(arguments.end(), {kShell.string(), "--kestova-reload-start"});
        auto result = ChildProcess::run("/usr/bin/unshare", arguments, ChildProcessOptions{.timeout = 20s});
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->succeeded()) << result->standardError;

        std::vector<std::string> started;
        std::istringstream in(readFile(record));
        for (std::string line; std::getline(in, line);) started.push_back(line);
        // For the second case this is snap/brave/common/kestova-web-shell under the test's home.
        const auto profile = home / "snap" / c.snapName / "common/kestova-web-shell";
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.front(), "--user-data-dir=" + profile.string());
        EXPECT_TRUE(fs::is_directory(profile));
        // XDG_DATA_HOME is unset, so a profile in the usual default place would create .local
        // here. XDG_STATE_HOME points elsewhere, so the log does not.
        EXPECT_FALSE(fs::exists(home / ".local")) << "the snap cannot reach a hidden folder";
    }
}

// A PATH of its own: the tools the shell needs and stand-ins of the given
// browsers, each recording its name and arguments, one a line.
class BrowserPath {
public:
    explicit BrowserPath(const std::vector<std::string>& programs) {
        fs::create_directories(bin());
        for (const char* tool : {"/bin/mkdir", "/bin/readlink", "/usr/bin/setsid", "/bin/chmod", "/usr/bin/tr",
                                 "/bin/grep", "/bin/uname", "/usr/bin/wc", "/bin/mv"}) {
            // PATH holds this directory alone, so browsers installed on the machine cannot be
            // picked up; in return, the tools the shell calls by name must be linked in.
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
        // KESTOVA_WEB_SHELL_BROWSER is unset because it would name a browser outright and bypass
        // the search along PATH.
        options.environment = {{"PATH", bin().string()},
                               {"KESTOVA_WEB_URL", "https://app.example.test/"},
                               {"KESTOVA_WEB_SHELL_BROWSER", std::nullopt},
                               {"XDG_DATA_HOME", dataHome().string()},
                               {"XDG_STATE_HOME", (directory_.path() / "state").string()}};
        options.timeout = 10s;
        auto result = ChildProcess::run(kShell, {"--kestova-reload-start"}, options);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : ChildProcessResult{};
    }

    // The started program's name and arguments, waiting up to 10 seconds.
    std::vector<std::string> started() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(record()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::vector<std::string> lines;
        // An empty list means nothing was started; callers check for it before taking the first
        // element as the program's name.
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
    // The second and third cases list the expected program last, so the preference must come from
    // the shell and not from the order here. Firefox is present in the last case but passed over,
    // which leaves xdg-open.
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
        ASSERT_FALSE(started.empty()) << "nothing was started";
        EXPECT_EQ(started.front(), c.expectedProgram);
        const std::vector<std::string> arguments(started.begin() + 1, started.end());
        if (c.expectedProgram == "xdg-open") {
            // The default browser may be of any kind, so it gets the bare address without a
            // profile or app flags.
            EXPECT_EQ(arguments, std::vector<std::string>{"https://app.example.test/"});
        } else {
            EXPECT_EQ(arguments, (std::vector<std::string>{
                                     "--user-data-dir=" + (path.dataHome() / "Kestova/web-shell").string(),
                                     "--app=https://app.example.test/", "--class=app.kestova.Companion",
                                     "--no-first-run", "--no-default-browser-check"}));
            EXPECT_EQ(fs::status(path.dataHome() / "Kestova/web-shell").permissions() & fs::perms::all,
                      fs::perms::owner_all);
        }
    }
}

TEST(BrowserWebShellTest, WithNoBrowserAtAllItNamesWhatToInstallInOneLine) {
    // Firefox is on the path but cannot show an app window, and without xdg-open there is no
    // default browser to fall back on.
    BrowserPath path({"firefox"});
    const auto result = path.runShell();
    // A status other than 0 is what makes the start watch treat an early end as a failure: with 69
    // inside the window, it would pass on the line below, without its newline, as the message.
    EXPECT_EQ(result.exitStatus, 69);
    EXPECT_EQ(result.standardError,
              "Kestova needs a web browser to open its web app. Install the chromium package (or Google Chrome, "
              "Brave or Microsoft Edge) and try again.\n");
    EXPECT_FALSE(fs::exists(path.record()));
}

}  // namespace
