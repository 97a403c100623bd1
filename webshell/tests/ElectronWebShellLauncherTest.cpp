/*
 * Runs ElectronWebShellLauncher against a sandbox bundle and checks either the process it starts
 * or the failure it logs and shows. Each case of the table arranges files in a WebShellSandbox;
 * the shared test body then launches, looks up what the started stub recorded about itself by
 * process id, and compares that with the case. The record is fetched before terminateAll ends the
 * shell. Expected texts carry {root}, which is filled in once the sandbox exists. The tests after
 * the table cover a failing exec, a missing alert presenter, planted files where the launcher
 * reads, and the window class variable.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>

#include "core/Log.h"
#include "testsupport/PlantedFile.h"
#include "webshell/ElectronWebShellLauncher.h"
#include "webshell/tests/WebShellTestSupport.h"

using namespace kestova;
using namespace kestova::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kURL = "http://localhost:4200";
// Compared word for word with the log and the alert, so a change to the launcher's wording has to
// be made here too. It holds no {root}, so expand returns it unchanged.
constexpr const char* kNotEmbedded =
    "Kestova's web app window is not installed. Reinstall Kestova; for development, set "
    "KESTOVA_ELECTRON_WEB_SHELL_DIR to a web shell checkout.";
// Names {root} twice, which is why expand loops instead of replacing a single match.
constexpr const char* kNoElectron =
    "Electron binary not found under {root}/dev/node_modules/electron. Run npm install in {root}/dev.";

// Replaces each {root} with the sandbox path: with root /tmp/a, "main.js missing in {root}/dev"
// becomes "main.js missing in /tmp/a/dev". The search restarts at the beginning after a
// replacement, so the loop ends only if the root path does not itself contain "{root}".
std::string expand(std::string text, const fs::path& root) {
    const std::string placeholder = "{root}";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
        text.replace(at, placeholder.size(), root.string());
    }
    return text;
}

// A development checkout under {root}/dev with main.js and, unless told
// otherwise, node_modules/electron/dist/electron.
void makeDevelopmentCheckout(const WebShellSandbox& sandbox, bool withElectron = true, bool withMain = true) {
    const auto dev = sandbox.root() / "dev";
    // The dist directory is made even without the binary, so a case with withElectron false
    // differs from a full checkout in the missing file alone.
    fs::create_directories(dev / "node_modules/electron/dist");
    if (withElectron) WebShellSandbox::installStub(dev / "node_modules/electron/dist/electron");
    if (withMain) writeFile(dev / "main.js", "// entry\n");
}

// The suffix is glued to the end of the path to imitate untidy configuration. Cases pass "\n" or
// "/  " and still expect plain {root}/dev, so the launcher has to strip both whitespace and a
// trailing slash.
nlohmann::json infoWithDevelopmentPath(const WebShellSandbox& sandbox, const std::string& suffix = "") {
    return {{"KestovaWebAppBaseURL", kURL}, {"KestovaElectronWebShellPath", (sandbox.root() / "dev").string() + suffix}};
}

// One row of the table. A row sets either executable or failure: with failure set the test returns
// before it looks at the fields for a started shell, and without it a missing executable fails the
// test.
struct LaunchCase {
    std::string name;
    std::function<void(const WebShellSandbox&)> arrange;
    bool reloadStart = true;
    // Handed to the launcher's constructor, so the root case can run under an ordinary account.
    bool asRoot = false;
    // Started: the executable, arguments and working directory ("{cwd}": ours).
    std::optional<std::string> executable;
    // Compared as a whole list, in order, after {root} is expanded. The program itself is not part
    // of it: a development launch begins with main.js.
    std::vector<std::string> arguments;
    std::string workingDirectory;
    // The value the shell must find in KESTOVA_WEB_URL. It differs from the configured text where
    // the launcher tidies it.
    std::string webURL = kURL;
    // Not started: the one message logged and shown.
    std::optional<std::string> failure;
};

// The rows are built when the tests are registered, before any sandbox exists. Therefore they hold
// functions that arrange files later, and paths written with {root}.
std::vector<LaunchCase> launchCases() {
    return {
        {.name = "EmbeddedShellGetsTrimmedURLAndReloadStart",
         .arrange =
             [](const WebShellSandbox& s) {
                 s.writeInfo({{"KestovaWebAppBaseURL", " \t https://app.example.test/notes//\n"}});
                 s.embedShell();
             },
         .executable = "{root}/bundle/Resources/Kestova.app/kestova-web-shell",
         .arguments = {"--kestova-reload-start"},
         .workingDirectory = "{cwd}",
         .webURL = "https://app.example.test/notes"},
        {.name = "EmbeddedShellWithoutReloadStartGetsNoArguments",
         .arrange =
             [](const WebShellSandbox& s) {
                 s.writeInfo({{"KestovaWebAppBaseURL", kURL}});
                 // The space in the name shows that the executable's path reaches the spawn as one
                 // piece.
                 s.embedShell("Shell Binary");
             },
         .reloadStart = false,
         .executable = "{root}/bundle/Resources/Kestova.app/Shell Binary",
         .arguments = {},
         .workingDirectory = "{cwd}"},
        {.name = "AsRootTheShellRunsWithoutItsSandbox",
         .arrange =
             [](const WebShellSandbox& s) {
                 s.writeInfo({{"KestovaWebAppBaseURL", kURL}});
                 s.embedShell();
             },
         .reloadStart = false,
         .asRoot = true,
         .executable = "{root}/bundle/Resources/Kestova.app/kestova-web-shell",
         .arguments = {"--no-sandbox"},
         .workingDirectory = "{cwd}"},
        {.name = "NonExecutableEmbeddedShellFallsBackToDevelopment",
         .arrange =
             [](const WebShellSandbox& s) {
                 s.writeInfo(infoWithDevelopmentPath(s));
                 // Readable and writable but not executable. The shell is present and named in its
                 // Info.json, so the missing execute bit is what sends the launcher on to the
                 // development checkout.
                 s.embedShell("kestova-web-shell", fs::perms::owner_read | fs::perms::owner_write);
                 makeDevelopmentCheckout(s);
             },
         .executable = "{root}/dev/node_modules/electron/dist/electron",
         .arguments = {"{root}/dev/main.js", "--kestova-reload-start"},
         .workingDirectory = "{root}/dev"},
        {.name = "EmbeddedInfoWithoutExecutableNameFallsBackToDevelopment",
         .arrange =
             [](const WebShellSandbox& s) {
                 s.writeInfo(infoWithDevelopmentPath(s, "\n"));
                 // Valid JSON, but the executable's name is a number instead of a string. This
                 // must count as no name and lead to the fallback, not to an error.
                 writeFile(s.shellBundle() / "Info.json", R"({"CFBundleExecutable": 7})");
                 makeDevelopmentCheckout(s);
             },
         .reloadStart = false,
         .executable = "{root}/dev/node_modules/electron/dist/electron",
         .arguments = {"{root}/dev/main.js"},
         .workingDirectory = "{root}/dev"},
        {.name = "PathFileWithBlankFirstLineNamesTheElectron",
         .arrange =
             [](const WebShellSandbox& s) {
                 s.writeInfo(infoWithDevelopmentPath(s, "/  "));
                 makeDevelopmentCheckout(s, /*withElectron=*/false);
                 // The lines are empty, blank with a carriage return, "  linux/electron-bin  " and
                 // "ignored". The first one with text wins, is trimmed, and is resolved below
                 // dist, giving dist/linux/electron-bin.
                 writeFile(s.root() / "dev/node_modules/electron/path.txt", "\n  \r\n  linux/electron-bin  \nignored\n");
                 WebShellSandbox::installStub(s.root() / "dev/node_modules/electron/dist/linux/electron-bin");
             },
         .executable = "{root}/dev/node_modules/electron/dist/linux/electron-bin",
         .arguments = {"{root}/dev/main.js", "--kestova-reload-start"},
         .workingDirectory = "{root}/dev"},
        {.name = "PathFileLinesEndAtUnicodeSeparators",
         .arrange =
             [](const WebShellSandbox& s) {
                 s.writeInfo(infoWithDevelopmentPath(s));
                 makeDevelopmentCheckout(s, /*withElectron=*/false);
                 writeFile(s.root() / "dev/node_modules/electron/path.txt", "\u2029electron-x\u2028other\u0085more");
                 WebShellSandbox::installStub(s.root() / "dev/node_modules/electron/dist/electron-x");
             },
         .executable = "{root}/dev/node_modules/electron/dist/electron-x",
         .arguments = {"{root}/dev/main.js", "--kestova-reload-start"},
         .workingDirectory = "{root}/dev"},

        {.name = "MissingURLIsReportedEvenWithAnEmbeddedShell",
         .arrange = [](const WebShellSandbox& s) {
             s.writeInfo({{"CFBundleName", "Kestova"}});
             // The embedded shell could be started, so the expected failure proves that the URL is
             // required before a shell is run.
             s.embedShell();
         },
         .failure = "KestovaWebAppBaseURL is missing."},
        {.name = "URLOfSlashesOnlyIsMissing",
         .arrange = [](const WebShellSandbox& s) {
             // Trimming leaves "///", and dropping the slashes leaves nothing, which has to be
             // treated like an absent key.
             s.writeInfo({{"KestovaWebAppBaseURL", " /// "}});
             s.embedShell();
         },
         .failure = "KestovaWebAppBaseURL is missing."},
        {.name = "URLOfWhitespaceOnlyIsMissing",
         .arrange = [](const WebShellSandbox& s) { s.writeInfo({{"KestovaWebAppBaseURL", " \n\t "}}); },
         .failure = "KestovaWebAppBaseURL is missing."},
        {.name = "URLThatIsNotAStringIsMissing",
         .arrange = [](const WebShellSandbox& s) { s.writeInfo({{"KestovaWebAppBaseURL", 4200}}); },
         .failure = "KestovaWebAppBaseURL is missing."},
        {.name = "NoShellAndNoDevelopmentPath",
         .arrange = [](const WebShellSandbox& s) { s.writeInfo({{"KestovaWebAppBaseURL", kURL}}); },
         .failure = kNotEmbedded},
        {.name = "UnexpandedPlaceholderCountsAsUnset",
         .arrange = [](const WebShellSandbox& s) {
             s.writeInfo({{"KestovaWebAppBaseURL", kURL},
                          {"KestovaElectronWebShellPath", " $(KESTOVA_ELECTRON_WEB_SHELL_DIR) "}});
             // A complete checkout is present, yet the unexpanded $(...) text must not lead to it
             // or be reported as a bad path. The spaces around it check that trimming comes before
             // the placeholder is recognised.
             makeDevelopmentCheckout(s);
         },
         .failure = kNotEmbedded},
        {.name = "PlainFileAsDevelopmentDirectoryCountsAsUnset",
         .arrange = [](const WebShellSandbox& s) {
             // The configured path exists, so a mere existence test would go on and complain about
             // Electron. The expected message is the one for no path at all.
             writeFile(s.root() / "dev", "not a directory");
             s.writeInfo(infoWithDevelopmentPath(s));
         },
         .failure = kNotEmbedded},
        {.name = "DevelopmentCheckoutWithoutElectron",
         .arrange = [](const WebShellSandbox& s) {
             s.writeInfo(infoWithDevelopmentPath(s));
             makeDevelopmentCheckout(s, /*withElectron=*/false);
         },
         .failure = kNoElectron},
        {.name = "PathFileWithBlankLinesOnly",
         .arrange = [](const WebShellSandbox& s) {
             s.writeInfo(infoWithDevelopmentPath(s));
             makeDevelopmentCheckout(s, /*withElectron=*/false);
             // The file exists but yields no name after trimming, so the result is the same report
             // as for a checkout without Electron.
             writeFile(s.root() / "dev/node_modules/electron/path.txt", "\n \n\r\n");
         },
         .failure = kNoElectron},
        {.name = "NonExecutableDevelopmentElectron",
         .arrange = [](const WebShellSandbox& s) {
             s.writeInfo(infoWithDevelopmentPath(s));
             makeDevelopmentCheckout(s, /*withElectron=*/false);
             // The file is at the expected place but lacks the execute bit, so it must be reported
             // as not found instead of failing later at the spawn.
             WebShellSandbox::installStub(s.root() / "dev/node_modules/electron/dist/electron",
                                          fs::perms::owner_read | fs::perms::owner_write);
         },
         .failure = kNoElectron},
        {.name = "DevelopmentCheckoutWithoutMainScript",
         .arrange = [](const WebShellSandbox& s) {
             s.writeInfo(infoWithDevelopmentPath(s));
             makeDevelopmentCheckout(s, /*withElectron=*/true, /*withMain=*/false);
         },
         .failure = "main.js missing in {root}/dev"},
        {.name = "MainScriptThatIsADirectory",
         .arrange = [](const WebShellSandbox& s) {
             s.writeInfo(infoWithDevelopmentPath(s));
             makeDevelopmentCheckout(s, /*withElectron=*/true, /*withMain=*/false);
             // Something named main.js exists here, so the launcher has to ask for a regular file,
             // not just for existence.
             fs::create_directories(s.root() / "dev/main.js");
         },
         .failure = "main.js missing in {root}/dev"},
    };
}

class ElectronWebShellLauncherRules : public ::testing::TestWithParam<LaunchCase> {};

// Takes one row through arrange, launch and comparison. The sandbox is arranged before the
// launcher is built, and the log capture starts before launch so that its messages are caught.
TEST_P(ElectronWebShellLauncherRules, StartsTheRightShellOrReportsOnce) {
    const auto& c = GetParam();
    WebShellSandbox sandbox;
    c.arrange(sandbox);
    // What the shell must not see of ours, and what it must inherit.
    ScopedEnvironmentVariable runAsNode("ELECTRON_RUN_AS_NODE", "1");
    // A leftover value that must be replaced: the shell has to see the row's webURL, not this one.
    ScopedEnvironmentVariable staleURL("KESTOVA_WEB_URL", "http://stale.example.test");
    ScopedEnvironmentVariable inherited("KESTOVA_TEST_INHERITED", "yes");

    // Shared with the launcher, so the test can still read the recorded alerts after the launch.
    auto alerts = std::make_shared<RecordingAlerts>();
    ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), alerts, c.asRoot);
    CapturedLog log;
    launcher.launch(c.reloadStart);
    const auto launched = launcher.launchedProcessIds();

    if (c.failure) {
        const auto message = expand(*c.failure, sandbox.root());
        // Comparing the whole list also catches a second or repeated message, which a search for
        // the text would miss.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ElectronWebShellLauncher: " + message});
        ASSERT_EQ(alerts->alerts.size(), 1u);
        EXPECT_EQ(alerts->alerts[0].first, "Could not open web app (Electron)");
        EXPECT_EQ(alerts->alerts[0].second, message);
        EXPECT_TRUE(launched.empty());
        return;
    }

    ASSERT_EQ(launched.size(), 1u) << ::testing::PrintToString(log.lines());
    auto record = sandbox.record(launched[0]);
    // Ends the shell before the assertion on the record, since a failing ASSERT leaves the test at
    // once and would skip this call.
    launcher.terminateAll();
    ASSERT_TRUE(record) << "the shell never started";
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(alerts->alerts.empty());

    std::vector<std::string> expectedArguments;
    for (const auto& argument : c.arguments) expectedArguments.push_back(expand(argument, sandbox.root()));
    EXPECT_EQ((*record)["arguments"].get<std::vector<std::string>>(), expectedArguments);
    // "{cwd}" is resolved here because expand knows only {root}. An embedded shell inherits the
    // test's own directory, while a development one runs in its checkout.
    const auto expectedDirectory =
        c.workingDirectory == "{cwd}" ? fs::current_path().string() : expand(c.workingDirectory, sandbox.root());
    EXPECT_EQ((*record)["workingDirectory"], expectedDirectory);

    const auto& environment = (*record)["environment"];
    EXPECT_EQ(environment.value("KESTOVA_WEB_URL", ""), c.webURL);
    EXPECT_EQ(environment.value("KESTOVA_COMPANION_INFO_PLIST", ""), (sandbox.bundle() / "Info.json").string());
    EXPECT_FALSE(environment.contains("ELECTRON_RUN_AS_NODE"));
    EXPECT_EQ(environment.value("KESTOVA_TEST_INHERITED", ""), "yes");

    // Its own process group, dies with us, reads nothing from our terminal.
    EXPECT_EQ((*record)["processGroup"], (*record)["pid"]);
    EXPECT_EQ((*record)["parentDeathSignal"], SIGKILL);
    EXPECT_EQ((*record)["standardInput"], "/dev/null");
    std::error_code error;
    // Reading the link fails once the process has ended, and the overload with an error code then
    // returns an empty path instead of throwing. A path here means the shell is still running.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launched[0]) + "/exe", error), fs::path())
        << "terminateAll left the shell running";
    // Guards the dereference below, for a row that sets neither executable nor failure.
    ASSERT_TRUE(c.executable);
    // canonical resolves symbolic links, so a sandbox below a linked temporary directory still
    // compares equal. It throws if the file does not exist.
    EXPECT_EQ((*record)["executable"], fs::canonical(expand(*c.executable, sandbox.root())).string());
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ElectronWebShellLauncherRules, ::testing::ValuesIn(launchCases()),
                         [](const auto& testParam) { return testParam.param.name; });

}  // namespace

namespace {

TEST(ElectronWebShellLauncherTest, ShellThatCannotStartIsLoggedAndShown) {
    WebShellSandbox sandbox;
    sandbox.writeInfo({{"KestovaWebAppBaseURL", kURL}});
    writeFile(sandbox.shellBundle() / "Info.json", R"({"CFBundleExecutable": "shell"})");
    writeFile(sandbox.shellBundle() / "shell", "neither a program nor a script\n");
    // The execute bit gets the file past the launcher's check, so the failure comes from exec
    // itself: the content has no format the kernel can run.
    fs::permissions(sandbox.shellBundle() / "shell", fs::perms::owner_all);

    auto alerts = std::make_shared<RecordingAlerts>();
    ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), alerts, false);
    CapturedLog log;
    launcher.launch(/*reloadStart=*/true);

    const auto path = (sandbox.shellBundle() / "shell").string();
    // Two lines are expected in this order: the spawn failure with the path, then the message that
    // is also shown. The alert carries the second text without the prefix.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ElectronWebShellLauncher: failed to spawn " + path + ": Exec format error",
                               "ElectronWebShellLauncher: Could not start Electron: Exec format error",
                           }));
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0],
              std::make_pair(std::string("Could not open web app (Electron)"),
                             std::string("Could not start Electron: Exec format error")));
    EXPECT_TRUE(launcher.launchedProcessIds().empty());
}

TEST(ElectronWebShellLauncherTest, FailuresWithoutAPresenterAreLogged) {
    WebShellSandbox sandbox;
    sandbox.writeInfo({{"KestovaWebAppBaseURL", kURL}});
    // With a null presenter there is nobody to show the alert to, so launch must skip that step
    // and still log the message.
    ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), nullptr, false);
    CapturedLog log;
    launcher.launch(/*reloadStart=*/false);
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("ElectronWebShellLauncher: ") + kNotEmbedded});
}

// Tries each planted kind in both places the launcher reads, with a fresh sandbox each time so
// that nothing carries over.
TEST(ElectronWebShellLauncherTest, AnythingButASmallFileAsTheShellsInfoOrPathFileIsReportedAtOnce) {
    for (auto planted : allPlantedFiles()) {
        for (const bool inShellInfo : {true, false}) {
            SCOPED_TRACE(describe(planted) + (inShellInfo ? " as Kestova.app/Info.json" : " as path.txt"));
            WebShellSandbox sandbox;
            fs::path plantedPath;
            std::vector<std::string> expectedLog;
            std::string failure;
            if (inShellInfo) {
                sandbox.writeInfo({{"KestovaWebAppBaseURL", kURL}});
                sandbox.embedShell();
                plantedPath = sandbox.shellBundle() / "Info.json";
                failure = kNotEmbedded;
                // The refused Info.json is logged first, with its reason, and then counts as no
                // shell. With no development path set, that ends in kNotEmbedded, so two lines are
                // expected here against one for path.txt.
                expectedLog.push_back("MacCompanionApp: ignoring unreadable information dictionary: " +
                                      plantedPath.string() + " " + refusalReason(planted));
            } else {
                sandbox.writeInfo(infoWithDevelopmentPath(sandbox));
                // Without the default binary, a refused path.txt leaves no Electron to start, and
                // the launch must end in a report.
                makeDevelopmentCheckout(sandbox, /*withElectron=*/false);
                plantedPath = sandbox.root() / "dev/node_modules/electron/path.txt";
                failure = expand(kNoElectron, sandbox.root());
            }
            // Planted after the normal files are in place, because embedShell supplies the shell's
            // Info.json that this one takes over.
            plant(planted, plantedPath);
            expectedLog.push_back("ElectronWebShellLauncher: " + failure);

            auto alerts = std::make_shared<RecordingAlerts>();
            ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), alerts, false);
            CapturedLog log;
            // The limit turns a launch that waits on the planted file into a failure. The launch
            // runs inside the call, so the log and alerts are compared only after it has returned
            // in time.
            ASSERT_TRUE(returnsWithin(std::chrono::seconds(5), plantedPath, [&] { launcher.launch(true); }));
            EXPECT_EQ(log.lines(), expectedLog);
            EXPECT_EQ(alerts->alerts,
                      (std::vector<std::pair<std::string, std::string>>{{"Could not open web app (Electron)", failure}}));
            EXPECT_TRUE(launcher.launchedProcessIds().empty());
        }
    }
}

}  // namespace

namespace window_class_test {

// Checks both settings of windowClass: a given id replaces the inherited KESTOVA_WEB_SHELL_CLASS,
// and without one the inherited value passes through untouched.
TEST(ElectronWebShellLauncherTest, TheShellGetsTheCompanionsIdAsItsWindowClass) {
    struct Case {
        std::optional<std::string> windowClass;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"app.kestova.Companion.dev", "app.kestova.Companion.dev"},
                                           {std::nullopt, "inherited"}}) {
        SCOPED_TRACE(c.expected);
        WebShellSandbox sandbox;
        sandbox.writeInfo({{"KestovaWebAppBaseURL", "http://localhost:4200"}});
        sandbox.embedShell();
        // Set in both cases, so the first proves replacement and the second proves that an unset
        // option does not clear the variable.
        ScopedEnvironmentVariable stale("KESTOVA_WEB_SHELL_CLASS", "inherited");
        ElectronWebShellLauncher::Settings settings;
        settings.runningAsRoot = false;
        settings.coalescingInterval = {};
        settings.windowClass = c.windowClass;
        ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), nullptr, settings);
        launcher.launch(/*reloadStart=*/false);
        ASSERT_EQ(launcher.launchedProcessIds().size(), 1u);
        auto record = sandbox.record(launcher.launchedProcessIds().front());
        // Called before the record is asserted, so a missing record does not leave the shell
        // running.
        launcher.terminateAll();
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["environment"].value("KESTOVA_WEB_SHELL_CLASS", ""), c.expected);
    }
}

}  // namespace window_class_test
