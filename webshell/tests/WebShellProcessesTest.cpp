// The web shells' lifetimes: the launched list, terminateAll() and the
// parent-death signal, on real processes of the recording stub.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/VirtualScheduler.h"
#include "webshell/ElectronWebShellLauncher.h"
#include "webshell/tests/WebShellTestSupport.h"

using namespace kestova;
using namespace kestova::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts real processes through the launcher or by a plain fork, ends them in various ways, and
// reads what became of them from /proc and waitpid. An exited child keeps its /proc entry as a
// zombie until its parent waits for it, so a missing entry shows that the launcher reaped its
// shell, while endingSignal() and stillRunning() do the waiting for processes the test itself must
// collect. The order matters: a shell has to have run its own code before it is signalled, and a
// process is waited for only once, since waiting uses up its exit status.
constexpr auto kPatience = 10s;

// Polls on the real clock, even where the launcher runs on virtual time, because real processes
// start and end in real time. The condition gets one last try after the deadline, so a change
// during the final sleep still counts. It is not called again once it has held, which lets
// endingSignal() reap inside it.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The link can't be read once the process is gone; the error code then leaves an empty path, which
// equals no executable, instead of throwing.
fs::path executableOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses before the state and may itself hold spaces or
    // parentheses, so the last ')' is the one that counts: in "412 (a) b) Z 1" it is the one after
    // b, and two characters on stands Z. A process that is gone gives empty text and so '?'.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Starts a child of this test running path, optionally as another user, and
// waits until it runs that executable.
pid_t startProcess(const fs::path& path, std::vector<std::string> arguments = {},
                   std::optional<uid_t> user = std::nullopt) {
    // Goes in before the pointers below are taken, since inserting moves the strings they point
    // into.
    arguments.insert(arguments.begin(), path.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The group changes first: once the user id is given up, the process may no longer change
        // its group.
        if (user && (setgid(*user) != 0 || setuid(*user) != 0)) _exit(126);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // Until execv succeeds the child still shows this test's own executable, and a terminateAll()
    // in that gap would be judging the wrong program. canonical() is needed because the /proc link
    // names the file with symlinks resolved.
    EXPECT_TRUE(eventually([&] { return executableOf(pid) == fs::canonical(path); })) << path;
    return pid;
}

// The way a child of ours ended: the signal, 0 for a normal exit, or absent
// while it still runs after the patience ran out.
std::optional<int> endingSignal(pid_t pid) {
    std::optional<int> signal;
    eventually([&] {
        int status = 0;
        // Works for children of this process only, which includes orphans handed over under
        // ScopedSubreaper. Both 0 (still running) and -1 (not our child, or already reaped) mean
        // trying again, so a second call for the same process waits out the whole patience and
        // returns nothing.
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return true;
    });
    return signal;
}

// Whether user may run path (every directory above it must let them through).
bool runnableBy(uid_t user, const fs::path& path) {
    // Tried in a forked child, because a process that gives up root this way can't take it back.
    const pid_t pid = fork();
    if (pid == 0) _exit(setgid(user) == 0 && setuid(user) == 0 && access(path.c_str(), X_OK) == 0 ? 0 : 1);
    // 1 does not read as a normal exit, so a waitpid that fails leaves the answer at false.
    int status = 1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A signal takes a moment to land: a process counts as left alone when it
// has not ended within a grace period.
bool stillRunning(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < deadline) {
        // A nonzero result means the process has ended, and has been reaped by this very call, or
        // is not a child of ours. A true answer always costs the full 300 ms.
        if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void stop(pid_t pid) {
    // SIGKILL can't be caught or ignored, so the blocking wait after it ends, and no zombie is
    // left for later tests.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Orphans of the shells are handed to this process, so it can see how they ended.
class ScopedSubreaper {
public:
    // Must be in force before a shell dies: the kernel picks an orphan's new parent at the moment
    // its old one ends.
    ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The permissions are a parameter so that a test can let another user run the embedded stub too.
std::shared_ptr<ElectronWebShellLauncher> launcherWithEmbeddedShell(const WebShellSandbox& sandbox,
                                                                    fs::perms permissions = fs::perms::owner_all) {
    sandbox.writeInfo({{"KestovaWebAppBaseURL", "http://localhost:4200"}});
    sandbox.embedShell("kestova-web-shell", permissions);
    return std::make_shared<ElectronWebShellLauncher>(Bundle(sandbox.bundle()), nullptr, false);
}

TEST(WebShellProcessesTest, LaunchedListDropsShellsThatHaveExitedOnTheNextLaunch) {
    WebShellSandbox sandbox;
    auto launcher = launcherWithEmbeddedShell(sandbox);

    launcher->launch(/*reloadStart=*/true);
    launcher->launch(/*reloadStart=*/true);
    const auto both = launcher->launchedProcessIds();
    ASSERT_EQ(both.size(), 2u);
    ASSERT_TRUE(sandbox.record(both[0]) && sandbox.record(both[1]));

    kill(both[0], SIGKILL);
    // kill() returns before the process has ended. Waiting for the zombie state makes sure the
    // next launch finds a shell that has exited but that nobody has reaped yet.
    ASSERT_TRUE(eventually([&] { return stateOf(both[0]) == 'Z'; }));
    launcher->launch(/*reloadStart=*/false);
    const auto after = launcher->launchedProcessIds();
    ASSERT_EQ(after.size(), 2u);
    // The survivor keeps its place and the new shell is added behind it: [A, B] becomes [B, C].
    EXPECT_EQ(after[0], both[1]);
    EXPECT_NE(after[1], both[0]);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(after[1])));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(both[0]))) << "the exited shell was not reaped";

    launcher->terminateAll();
    EXPECT_TRUE(launcher->launchedProcessIds().empty());
}

// How a shell ends by itself while the launcher's main queue stands still on
// virtual time: only the shell's end may get it reaped, never a timer.
struct SelfEndingShellCase {
    std::string name;
    bool exitsAtOnce;  // else it is killed once it runs, as a crashed window
    // With 0ms no end falls inside the window, so a shell killed right after its start covers the
    // late crash without a real wait.
    std::chrono::milliseconds earlyFailureWindow;
};

class SelfEndingShell : public ::testing::TestWithParam<SelfEndingShellCase> {};

TEST_P(SelfEndingShell, IsReapedAsItEndsWithNothingLeftScheduled) {
    const auto& testCase = GetParam();
    WebShellSandbox sandbox;
    sandbox.writeInfo({{"KestovaWebAppBaseURL", "http://localhost:4200"}});
    sandbox.embedShell();
    // Absent rather than empty for the other cases, as the stub only looks at whether the variable
    // is set.
    ScopedEnvironmentVariable exitAtOnce("KESTOVA_TEST_SHELL_EXIT",
                                         testCase.exitsAtOnce ? std::optional<std::string>("1") : std::nullopt);
    VirtualScheduler scheduler;
    auto mainQueue = scheduler.makeSerialQueue("test.SelfEndingShellMain");
    ElectronWebShellLauncher::Settings settings;
    settings.runningAsRoot = false;
    settings.mainQueue = mainQueue;
    settings.clock = &scheduler.clock();
    settings.coalescingInterval = {};
    settings.earlyFailureWindow = testCase.earlyFailureWindow;
    auto launcher = std::make_shared<ElectronWebShellLauncher>(Bundle(sandbox.bundle()), nullptr, settings);

    std::vector<pid_t> launched;
    // The list is read in the same turn on the queue as the launch, so no queued work for the
    // shell's end can take it off the list first, even if it exits at once.
    mainQueue->sync([&] {
        launcher->launch(/*reloadStart=*/false);
        launched = launcher->launchedProcessIds();
    });
    ASSERT_EQ(launched.size(), 1u);
    const pid_t shell = launched.front();
    ASSERT_TRUE(eventually([&] { return sandbox.record(shell).has_value(); })) << "the shell never ran";
    if (!testCase.exitsAtOnce) kill(shell, SIGKILL);

    // The shell ends in real time but the launcher's work runs only when the virtual scheduler is
    // driven, so each poll drives it again.
    EXPECT_TRUE(eventually([&] {
        scheduler.runUntilIdle();
        return !fs::exists("/proc/" + std::to_string(shell));
    })) << "the ended shell was left a zombie (state " << stateOf(shell) << ")";
    mainQueue->sync([&] { EXPECT_TRUE(launcher->launchedProcessIds().empty()); });
    scheduler.runUntilIdle();
    EXPECT_EQ(scheduler.pendingTaskCount(), 0u) << "the main queue still has a wake-up scheduled";

    // Torn down on the main queue, where the launcher was used as well.
    mainQueue->sync([&] {
        launcher->terminateAll();
        launcher.reset();
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfEndingShell,
                         ::testing::Values(SelfEndingShellCase{"HandingOverWithinItsFirstSeconds", true, 10s},
                                           SelfEndingShellCase{"CrashingWithinItsFirstSeconds", false, 10s},
                                           SelfEndingShellCase{"CrashingLongAfterItsStart", false, 0ms}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// Two launched shells with helpers are set among four bystanders, each differing from them in one
// way: not started by the launcher, another executable of the same name, an unrelated program,
// another user. Only the first of these may end.
TEST(WebShellProcessesTest, TerminateAllEndsItsGroupsAndOurOtherShellsButNothingElse) {
    WebShellSandbox sandbox;
    ScopedSubreaper subreaper;
    constexpr uid_t kNobody = 65534;
    // Another user must be able to run the shell for the last bystander.
    const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(sandbox.root(), shared);
    auto launcher = launcherWithEmbeddedShell(sandbox, shared);
    const auto shell = sandbox.shellBundle() / "kestova-web-shell";

    std::vector<std::pair<pid_t, pid_t>> started;  // leader, its helper
    {
        // Set for these two launches only. The bystanders below run the same stub with this
        // process's environment and would otherwise fork helpers that nobody here stops.
        ScopedEnvironmentVariable withHelper("KESTOVA_TEST_SHELL_CHILD", "1");
        launcher->launch(/*reloadStart=*/true);
        launcher->launch(/*reloadStart=*/false);
    }
    for (pid_t leader : launcher->launchedProcessIds()) {
        auto record = sandbox.record(leader);
        ASSERT_TRUE(record && record->contains("childPid"));
        started.emplace_back(leader, (*record)["childPid"].get<pid_t>());
    }
    ASSERT_EQ(started.size(), 2u);

    const pid_t unlaunchedShell = startProcess(shell);
    WebShellSandbox::installStub(sandbox.root() / "elsewhere/kestova-web-shell");
    const pid_t otherExecutable = startProcess(sandbox.root() / "elsewhere/kestova-web-shell");
    const pid_t unrelated = startProcess("/bin/sleep", {"60"});
    // Only root can start another user's process; the temporary directory's
    // parents must let that user through.
    const bool otherUser = geteuid() == 0 && runnableBy(kNobody, shell);
    const pid_t otherUsersShell = otherUser ? startProcess(shell, {}, kNobody) : -1;

    launcher->terminateAll();

    for (const auto& [leader, helper] : started) {
        // The launcher runs in this process, so the shells are its children and disappear from
        // /proc only once reaped.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader))) << "shell " << leader << " still there";
        // The group was asked to close first.
        EXPECT_EQ(endingSignal(helper), SIGTERM) << "the shell's helper outlived its group";
    }
    // SIGKILL rather than SIGTERM: a shell the launcher did not start gets no request to close,
    // unlike the groups above.
    EXPECT_EQ(endingSignal(unlaunchedShell), SIGKILL) << "a shell of ours that the launcher did not start";
    EXPECT_TRUE(stillRunning(otherExecutable)) << "same name, other executable";
    EXPECT_TRUE(stillRunning(unrelated));
    if (otherUser) {
        EXPECT_TRUE(stillRunning(otherUsersShell)) << "another user's shell";
    }
    EXPECT_TRUE(launcher->launchedProcessIds().empty());

    for (pid_t pid : {otherExecutable, unrelated, otherUsersShell}) {
        // otherUsersShell is -1 when it was not started, and kill() with -1 would signal every
        // process this user may signal.
        if (pid > 0) stop(pid);
    }
}

TEST(WebShellProcessesTest, TerminateAllLetsAShellCloseBeforeItKillsWhatIsLeft) {
    struct Case {
        std::string onTerm;
        bool closes;
    };
    for (const auto& c : std::vector<Case>{{"close", true}, {"ignore", false}}) {
        SCOPED_TRACE(c.onTerm);
        WebShellSandbox sandbox;
        sandbox.writeInfo({{"KestovaWebAppBaseURL", "http://localhost:4200"}});
        sandbox.embedShell();
        ElectronWebShellLauncher::Settings settings;
        settings.runningAsRoot = false;
        settings.coalescingInterval = {};
        settings.terminationGracePeriod = 500ms;
        ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), nullptr, settings);
        ScopedEnvironmentVariable onTerm("KESTOVA_TEST_SHELL_ON_TERM", c.onTerm);
        launcher.launch(/*reloadStart=*/true);
        ASSERT_EQ(launcher.launchedProcessIds().size(), 1u);
        const pid_t shell = launcher.launchedProcessIds().front();
        // The stub sets up its SIGTERM handling before it writes the record, so once the record is
        // there the signal can't meet the default action.
        ASSERT_TRUE(sandbox.record(shell));

        const auto before = std::chrono::steady_clock::now();
        launcher.terminateAll();
        const auto took = std::chrono::steady_clock::now() - before;

        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(shell))) << "the shell is still there, or unreaped";
        // The stub's handler writes this file, which tells a shell that closed by itself from one
        // that was killed.
        EXPECT_EQ(fs::exists(sandbox.records() / (std::to_string(shell) + ".closed")), c.closes);
        if (c.closes) {
            EXPECT_LT(took, 500ms) << "a shell that closed at once was waited for all the same";
        } else {
            // A shell that ignores SIGTERM uses up the whole 500 ms before SIGKILL ends it.
            EXPECT_GE(took, 500ms) << "killed before its grace period ended";
        }
    }
}

TEST(WebShellProcessesTest, AShellStillRunningFromAnExecutableSinceReplacedEndsToo) {
    WebShellSandbox sandbox;
    auto launcher = launcherWithEmbeddedShell(sandbox);
    const auto shell = sandbox.shellBundle() / "kestova-web-shell";
    const pid_t fromOldBinary = startProcess(shell);
    // An update puts a new file in its place while the old one still runs.
    fs::remove(shell);
    // A running program's file can't be opened for writing, hence the removal first. The old
    // process keeps its deleted file, and its /proc link now reads as the old path with "
    // (deleted)" added, so it no longer equals the shell's path.
    WebShellSandbox::installStub(shell);

    launcher->terminateAll();
    EXPECT_EQ(endingSignal(fromOldBinary), SIGKILL);
}

TEST(WebShellProcessesTest, AShellThatLinksToASharedProgramLeavesThatProgramsOtherInstancesAlone) {
    WebShellSandbox sandbox;
    const auto program = sandbox.root() / "usr/lib/browser/browser";
    WebShellSandbox::installStub(program);
    sandbox.writeInfo({{"KestovaWebAppBaseURL", "http://localhost:4200"}});
    writeFile(sandbox.shellBundle() / "Info.json", R"({"CFBundleExecutable": "kestova-web-shell"})");
    // Through this link the launched shell and the user's own browser show the same executable in
    // /proc, so the executable alone can't tell them apart.
    fs::create_symlink(program, sandbox.shellBundle() / "kestova-web-shell");
    ElectronWebShellLauncher launcher(Bundle(sandbox.bundle()), nullptr, false);

    const pid_t usersOwnBrowser = startProcess(program);
    launcher.launch(/*reloadStart=*/true);
    const auto launched = launcher.launchedProcessIds();
    ASSERT_EQ(launched.size(), 1u);
    ASSERT_TRUE(sandbox.record(launched[0]));

    launcher.terminateAll();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(launched[0])));
    EXPECT_TRUE(stillRunning(usersOwnBrowser));
    stop(usersOwnBrowser);
}

TEST(WebShellProcessesTest, ShellDiesWithTheCompanion) {
    WebShellSandbox sandbox;
    ScopedSubreaper subreaper;
    auto launcher = launcherWithEmbeddedShell(sandbox);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t companion = fork();
    if (companion == 0) {
        // A companion of its own that starts a shell and then is killed.
        close(report[0]);
        // The launcher was built before the fork, and the companion uses its own copy of it. The
        // shell is therefore the companion's child and a grandchild of the test, which can wait
        // for it only as subreaper.
        launcher->launch(/*reloadStart=*/false);
        const auto ids = launcher->launchedProcessIds();
        const pid_t shell = ids.empty() ? -1 : ids[0];
        (void)!write(report[1], &shell, sizeof shell);
        // The companion has to outlive the checks below, since its end is what kills the shell.
        // The _exit after it keeps the copied sandbox's destructors from running in this process.
        std::this_thread::sleep_for(60s);
        _exit(0);
    }
    // With our own write end closed, a companion that dies before it reports shows up as end of
    // file: poll() returns, read() gives 0 bytes, and the size check fails without a hang.
    close(report[1]);
    pid_t shell = -1;
    pollfd ready{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    ASSERT_EQ(read(report[0], &shell, sizeof shell), static_cast<ssize_t>(sizeof shell));
    close(report[0]);
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(sandbox.record(shell));

    // SIGKILL leaves the companion no chance to run terminateAll(), so only the parent-death
    // signal can end the shell.
    kill(companion, SIGKILL);
    EXPECT_EQ(endingSignal(companion), SIGKILL);
    EXPECT_EQ(endingSignal(shell), SIGKILL) << "the shell outlived the companion";
}

}  // namespace
