/*
 * Covers how the companion starts itself again from a bundle and how a bundle with a legacy name
 * is renamed before that. The relaunch tests spawn real shell scripts and read the files these
 * leave behind, with termination reported through a promise. The migration tests work on temporary
 * application folders and use a relauncher that only records, so no process starts there. One
 * further test runs the real executable and reads its log.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

#include "app/CompanionAppRelauncher.h"
#include "core/DeploymentValues.h"
#include "core/Log.h"
#include "core/SerialTaskQueue.h"
#include "platform/ChildProcess.h"
#include "platform/DetachedProcess.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"
#include "testsupport/UnwritableFolder.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::readFile;
using kestova::testing::ScopedEnvironmentVariable;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
using kestova::testing::UnwritableFolder;
using kestova::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// A stand-in for the companion's executable: records its arguments and
// session, then ends.
void writeStub(const fs::path& path) {
    // The output files are named after the script itself, so their location shows which program
    // ran. Field 6 of /proc/PID/stat is the session id; cut splits on spaces, so the script's own
    // name must not contain any.
    writeFile(path,
              "#!/bin/sh\n"
              "out=\"$0.run\"\n"
              "printf '%s\\n' \"$@\" > \"$out.arguments\"\n"
              "cut -d' ' -f6 /proc/$$/stat > \"$out.session\"\n"
              "echo $$ > \"$out.pid\"\n");
    fs::permissions(path, fs::perms::owner_all);
}

std::string waitForFile(const fs::path& path) {
    // Polls for up to 500 times 10 ms, about 5 seconds. The size is checked too because the shell
    // creates the output file before it writes to it. If nothing appears in time the result is
    // empty and the caller's comparison fails.
    for (int i = 0; i < 500 && !(fs::exists(path) && fs::file_size(path) > 0); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path) ? readFile(path) : std::string();
}

// Supplies real queues, a promise that termination fulfils and a temporary applications folder, so
// the relaunch runs as it does in the app but ends in something a test can wait for.
class CompanionAppRelauncherTest : public ::testing::Test {
protected:
    CompanionAppRelauncher::Environment environment(const fs::path& executable) {
        CompanionAppRelauncher::Environment result;
        result.executable = executable;
        // Includes an old bundle and an old hand-over number on purpose: a relaunch has to replace
        // both and keep --headless.
        result.arguments = {"--headless", "--bundle", "/old/place", "--relaunched-from=1"};
        result.backgroundQueue = background.get();
        result.mainQueue = mainQueue;
        // A promise can be set once, so a second terminate call would throw instead of passing
        // unnoticed.
        result.terminate = [this] { terminated.set_value(); };
        return result;
    }
    // Lets the background spawn and anything it posted run to the end.
    void drain() {
        // The background queue goes first because its work may post to the main queue; in the
        // other order such a late post could be missed.
        background->sync([] {});
        mainQueue->sync([] {});
    }

    std::shared_ptr<SerialTaskQueue> background = std::make_shared<SerialTaskQueue>("relaunch");
    std::shared_ptr<SerialTaskQueue> mainQueue = std::make_shared<SerialTaskQueue>("main");
    std::promise<void> terminated;
    TemporaryDirectory apps;
};

}  // namespace

TEST_F(CompanionAppRelauncherTest, StartsTheBundlesOwnExecutableDetachedAndThenTerminates) {
    const auto bundle = apps.path() / "Kestova";
    writeFile(bundle / "Info.json", R"({"CFBundleExecutable":"kestova-stub"})");
    writeStub(bundle / "kestova-stub");
    writeStub(apps.path() / "fallback");

    // The relauncher is a temporary that is gone after this statement, while its work may still be
    // on the background queue, so that work must not depend on it.
    LiveAppRelauncher(environment(apps.path() / "fallback")).relaunch(bundle);
    ASSERT_EQ(terminated.get_future().wait_for(10s), std::future_status::ready);
    // Used as a prefix: each += below works on a temporary copy and appends without a separator,
    // giving kestova-stub.run.arguments and its siblings.
    const auto run = bundle / "kestova-stub.run";
    // Termination does not wait for the script to finish, so its files are polled for.
    EXPECT_EQ(waitForFile(fs::path(run) += ".arguments"),
              "--headless\n--bundle\n" + bundle.string() + "\n--relaunched-from=" + std::to_string(getpid()) + "\n");
    const auto pid = waitForFile(fs::path(run) += ".pid");
    // A process whose session id equals its own pid leads that session, so the new instance is
    // detached from the session of the one that is ending.
    EXPECT_EQ(waitForFile(fs::path(run) += ".session"), pid);  // a session of its own
    // The fallback is just as runnable, so its missing output shows that the bundle's own
    // executable took precedence.
    EXPECT_FALSE(fs::exists(apps.path() / "fallback.run.arguments"));
}

TEST_F(CompanionAppRelauncherTest, WithoutAnExecutableInTheBundleTheRunningProgramStartsAgain) {
    writeStub(apps.path() / "bin" / "kestova-companion");
    // Four ways to have no usable executable: no entry, a path that leaves the bundle, a name with
    // no file behind it, and a value that is not a string. The second names a file that exists,
    // and since paths compare element by element, a result still containing ".." would not match.
    for (const char* info : {"{}", R"({"CFBundleExecutable":"../bin/kestova-companion"})",
                             R"({"CFBundleExecutable":"missing"})", R"({"CFBundleExecutable":7})"}) {
        SCOPED_TRACE(info);
        writeFile(apps.path() / "Kestova" / "Info.json", info);
        EXPECT_EQ(CompanionAppRelauncher::executableFor(apps.path() / "Kestova", apps.path() / "bin" / "kestova-companion"),
                  apps.path() / "bin" / "kestova-companion");
    }
    // Ties this test to the name of the test binary; renaming that target means changing the name
    // here.
    EXPECT_EQ(CompanionAppRelauncher::currentExecutable().filename(), "relaunch_tests");
    const auto argv = ::testing::internal::GetArgvs();
    // Skips the first element, the program's own name, which is not part of the arguments to
    // repeat.
    EXPECT_EQ(CompanionAppRelauncher::currentArguments(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

TEST_F(CompanionAppRelauncherTest, AFailedSpawnIsLoggedAndThisInstanceKeepsRunning) {
    CapturedLog log;
    writeFile(apps.path() / "Kestova" / "Info.json", "{}");
    // The bundle names no executable and the fallback does not exist, so the spawn itself has to
    // fail.
    LiveAppRelauncher(environment(apps.path() / "missing-program")).relaunch(apps.path() / "Kestova");
    drain();
    EXPECT_EQ(log.linesContaining("relaunch"),
              std::vector<std::string>{"MacCompanionMenuBarApp: relaunch spawn failed: " +
                                       (apps.path() / "missing-program").string() + ": No such file or directory"});
    // A zero wait is enough: after drain both queues have finished the work of this relaunch, so
    // no later terminate can follow.
    EXPECT_EQ(terminated.get_future().wait_for(0s), std::future_status::timeout);
}

// Old --bundle and --relaunched-from arguments are dropped in either spelling, the rest keep their
// order and the new pair goes last. In the third case the separate value /apps/KestovaCompanion
// disappears along with its flag, which leaves --action=about in front.
TEST(CompanionRelaunchArgumentsTest, ReplacesTheBundleAndHandOverArguments) {
    struct Case {
        std::vector<std::string> current;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, {"--bundle", "/apps/Kestova", "--relaunched-from=42"}},
        {{"--action=about"}, {"--action=about", "--bundle", "/apps/Kestova", "--relaunched-from=42"}},
        {{"--bundle", "/apps/KestovaCompanion", "--action=about", "--relaunched-from=7"},
         {"--action=about", "--bundle", "/apps/Kestova", "--relaunched-from=42"}},
        {{"--bundle=/x", "--relaunched-from=7", "--headless"},
         {"--headless", "--bundle", "/apps/Kestova", "--relaunched-from=42"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompanionAppRelauncher::relaunchArguments(c.current, "/apps/Kestova", 42), c.expected);
    }
}

// Without a window, the real executable logs the permission rows once.
TEST(HeadlessPermissionRowsTest, TheExecutableLogsWhatAWindowWouldAsk) {
    TemporaryHome home;
    TemporaryDirectory bundle;
    // A broken environment name ends the run right after the rows are logged.
    writeFile(bundle.path() / "Info.json", R"({"KestovaEnvironment":"Staging"})");
    // Points at a socket that does not exist, so the system audio row does not depend on a sound
    // server running on the test machine.
    ScopedEnvironmentVariable noAudioServer("PULSE_SERVER", "unix:/nonexistent/kestova-test-pulse");
    auto result = ChildProcess::run(KESTOVA_EXECUTABLE, {"--headless", "--bundle", bundle.path().string()},
                                    ChildProcessOptions{std::nullopt, 60s, {}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exitStatus, 1);
    const auto& log = result->standardError;
    // Searched as one string, so the three rows must appear in this order with no other line
    // between them.
    const std::string rows = "MacCompanionMenuBarApp: permission microphone: Enable Microphone\n"
                             "MacCompanionMenuBarApp: permission systemAudio: Enable System Audio\n"
                             "MacCompanionMenuBarApp: permission secureConnection: Enable Secure Connection\n";
    EXPECT_NE(log.find(rows), std::string::npos) << log;
}

// The legacy bundle migration on temporary application folders.

namespace {

// Notes the requested directory instead of starting anything, which lets a test check both the
// target and the number of relaunches.
class RecordingRelauncher final : public AppRelaunching {
public:
    void relaunch(const fs::path& bundleDirectory) override { relaunched.push_back(bundleDirectory); }
    std::vector<fs::path> relaunched;
};

// The other builds' identifiers are formed by adding a suffix to this one.
const std::string production(DeploymentValues::kProductionBundleIdentifier);

// The marker's text identifies a bundle after it has been moved, when its path no longer does.
// Without an identifier the Info.json is still valid, just empty.
void makeBundle(const fs::path& directory, const std::optional<std::string>& identifier, const std::string& marker) {
    writeFile(directory / "Info.json",
              identifier ? R"({"CFBundleIdentifier":")" + *identifier + R"("})" : std::string("{}"));
    writeFile(directory / "marker", marker);
}

}  // namespace

// The rename depends on the identifier and the exact, case-sensitive folder name together.
// KestovaCompanion becomes Kestova for the production build, yet the same folder is left alone
// when it carries the .stage identifier.
TEST(LegacyBundleMigrationTest, RenamesOnlyTheLegacyNameOfItsOwnBuild) {
    struct Case {
        std::optional<std::string> identifier;
        const char* directory;
        const char* renamedTo;  // null: left alone
    };
    const Case cases[] = {
        {production, "KestovaCompanion", "Kestova"},
        {production + ".stage", "KestovaCompanionStage", "KestovaStage"},
        {production + ".dev", "KestovaCompanionDev", "KestovaDev"},
        {production, "Kestova", nullptr},
        {production + ".stage", "KestovaCompanion", nullptr},  // another build's name
        {production, "KestovaCompanion.app", nullptr},
        {production, "kestovacompanion", nullptr},
        {production + ".local", "KestovaCompanion", nullptr},  // no table entry
        {std::nullopt, "KestovaCompanion", nullptr},
        {production, "kestova", nullptr},  // share/kestova, package-managed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " " + c.identifier.value_or("(no identifier)"));
        // A fresh home and folder for each case, so a bundle renamed in one case cannot occupy the
        // target of the next.
        TemporaryHome home;
        TemporaryDirectory apps;
        const auto bundle = apps.path() / c.directory;
        makeBundle(bundle, c.identifier, "legacy");
        RecordingRelauncher relauncher;
        CapturedLog log;
        const bool migrated = CompanionAppRelauncher::migrateLegacyBundleIfNeeded(Bundle(bundle), relauncher);
        EXPECT_EQ(migrated, c.renamedTo != nullptr);
        // Being left alone also means silence: no relaunch and no log line about a legacy bundle.
        if (!c.renamedTo) {
            EXPECT_EQ(readFile(bundle / "marker"), "legacy");
            EXPECT_TRUE(relauncher.relaunched.empty());
            EXPECT_TRUE(log.linesContaining("legacy bundle").empty());
            continue;
        }
        const auto target = apps.path() / c.renamedTo;
        EXPECT_FALSE(fs::exists(bundle));
        EXPECT_EQ(readFile(target / "marker"), "legacy");
        EXPECT_EQ(relauncher.relaunched, std::vector<fs::path>{target});
        EXPECT_EQ(log.linesContaining("legacy bundle"),
                  std::vector<std::string>{"MacCompanionMenuBarApp: renamed legacy bundle " + std::string(c.directory) +
                                           " to " + c.renamedTo});
    }
}

// The existing Kestova folder is moved out of the way before the rename. The markers prove that
// the two bundles were not mixed up: the new build holds the name and the old copy can still be
// restored from the trash.
TEST(LegacyBundleMigrationTest, AnOldBundleUnderTheModernNameGoesToTheTrashFirst) {
    TemporaryHome home;
    TemporaryDirectory apps;
    makeBundle(apps.path() / "KestovaCompanion", production, "new build");
    makeBundle(apps.path() / "Kestova", production, "old copy");
    RecordingRelauncher relauncher;
    // A trailing separator names the same bundle.
    ASSERT_TRUE(CompanionAppRelauncher::migrateLegacyBundleIfNeeded(Bundle(apps.path().string() + "/KestovaCompanion/"),
                                                                    relauncher));
    EXPECT_EQ(readFile(apps.path() / "Kestova" / "marker"), "new build");
    EXPECT_EQ(readFile(home.dataHome() / "Trash" / "files" / "Kestova" / "marker"), "old copy");
    EXPECT_TRUE(fs::exists(home.dataHome() / "Trash" / "info" / "Kestova.trashinfo"));
    EXPECT_EQ(relauncher.relaunched, std::vector<fs::path>{apps.path() / "Kestova"});
}

TEST(LegacyBundleMigrationTest, ARefusedTrashLeavesTheAppUnderItsOldName) {
    TemporaryHome home;
    TemporaryDirectory apps;
    makeBundle(apps.path() / "KestovaCompanion", production, "new build");
    makeBundle(apps.path() / "Kestova", production, "old copy");
    // With a plain file at this path the trash cannot create its folder, which makes the move
    // fail.
    writeFile(home.dataHome() / "Trash" / "files", "a file where the trash's folder belongs");
    RecordingRelauncher relauncher;
    CapturedLog log;
    // False tells the caller to go on launching under the old name. The rename must not be tried
    // once the trash has refused, since the target is still occupied.
    EXPECT_FALSE(CompanionAppRelauncher::migrateLegacyBundleIfNeeded(Bundle(apps.path() / "KestovaCompanion"), relauncher));
    EXPECT_EQ(readFile(apps.path() / "KestovaCompanion" / "marker"), "new build");
    EXPECT_EQ(readFile(apps.path() / "Kestova" / "marker"), "old copy");
    EXPECT_TRUE(relauncher.relaunched.empty());
    // Matches up to "cannot move " and leaves the rest of the reason open.
    const auto lines = log.linesContaining("MacCompanionMenuBarApp: could not clear existing bundle at " +
                                           (apps.path() / "Kestova").string() + " before rename: cannot move ");
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
}


// No bundle occupies the target here, so the trash is not involved and the rename is the step that
// fails.
TEST(LegacyBundleMigrationTest, AFailedRenameLeavesTheAppUnderItsOldName) {
    TemporaryHome home;
    TemporaryDirectory apps;
    makeBundle(apps.path() / "KestovaCompanion", production, "new build");
    RecordingRelauncher relauncher;
    CapturedLog log;
    std::string expectedReason;
    {
        // Lives in its own block so that the folder is writable again before the checks below and
        // before the temporary directory is removed.
        UnwritableFolder refusing(apps.path());
        // Some environments cannot make a folder refuse renames; the test is skipped there, as its
        // premise would not hold.
        if (!refusing.isActive()) GTEST_SKIP() << "no way to make a folder refuse renames here";
        expectedReason = UnwritableFolder::refusalReason();
        EXPECT_FALSE(CompanionAppRelauncher::migrateLegacyBundleIfNeeded(Bundle(apps.path() / "KestovaCompanion"), relauncher));
    }
    EXPECT_EQ(readFile(apps.path() / "KestovaCompanion" / "marker"), "new build");
    EXPECT_FALSE(fs::exists(apps.path() / "Kestova"));
    EXPECT_TRUE(relauncher.relaunched.empty());
    EXPECT_EQ(log.linesContaining("legacy bundle"),
              std::vector<std::string>{"MacCompanionMenuBarApp: failed to rename legacy bundle " +
                                       (apps.path() / "KestovaCompanion").string() + " to " +
                                       (apps.path() / "Kestova").string() + ": " + expectedReason});
}
