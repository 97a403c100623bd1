/*
 * Starts real programs through DetachedProcess and checks the session, signal mask, input and
 * arguments they get, how a failed start is reported, how long waiting lasts and how a program is
 * found on PATH. The first test passes the child no pipe to answer through, so the child writes
 * its findings to files and creates a marker last. The files may be read only after that marker
 * exists.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>

#include "platform/DetachedProcess.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::readFile;
using kestova::testing::ScopedEnvironmentVariable;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Waits (bounded) for a file the child writes last.
std::string waitForFile(const fs::path& path) {
    // At most 500 waits of 10 ms, about 5 seconds; after that the result is an empty string, the
    // same as for an empty file.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path) ? readFile(path) : std::string();
}

}  // namespace

TEST(DetachedProcessTest, StartsInItsOwnSessionWithNoInputAndNoInheritedSignalMask) {
    TemporaryDirectory dir;
    // Blocked here, as in the headless main; the child must not inherit it.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // "child" becomes $0, the directory $1 and "two words" $2. Field 6 of the stat file is the
    // session id. The cat returns only if standard input is at its end, so an inherited terminal
    // could hold up everything after it.
    auto pid = DetachedProcess::spawn("/bin/sh", {"-c",
                                                  "cut -d' ' -f6 /proc/$$/stat > \"$1/session\"; "
                                                  // builtins only: the shell blocks signals around a fork
                                                  "while read -r key value; do [ \"$key\" = SigBlk: ] && "
                                                  "echo \"$value\" > \"$1/mask\"; done < /proc/$$/status; "
                                                  "cat > \"$1/input\"; echo \"$2\" > \"$1/argument\"; "
                                                  "touch \"$1/done\"",
                                                  "child", dir.path().string(), "two words"});
    // Restored right after the spawn and before any assertion can leave the test, so SIGTERM does
    // not stay blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(pid) << pid.error();
    waitForFile(dir.path() / "done");
    EXPECT_EQ(readFile(dir.path() / "session"), std::to_string(*pid) + "\n");  // session leader
    // The mask is hexadecimal with one bit per signal; an inherited SIGTERM (15) would show as
    // 0000000000004000.
    EXPECT_EQ(readFile(dir.path() / "mask"), "0000000000000000\n");
    EXPECT_EQ(readFile(dir.path() / "input"), "");
    EXPECT_EQ(readFile(dir.path() / "argument"), "two words\n");
    EXPECT_TRUE(DetachedProcess::waitForExit(*pid, 5s));
}

TEST(DetachedProcessTest, AProgramThatCannotBeExecutedIsAnError) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "not-executable", "#!/bin/sh\n");
    for (const auto& program : {dir.path() / "missing", dir.path() / "not-executable"}) {
        auto pid = DetachedProcess::spawn(program, {});
        // The failure to execute has to reach the caller as an error, not as the pid of a child
        // that ends at once.
        ASSERT_FALSE(pid);
        EXPECT_NE(pid.error().find(program.string()), std::string::npos) << pid.error();
    }
}

TEST(DetachedProcessTest, WaitForExitIsBounded) {
    auto quick = DetachedProcess::spawn("/bin/sleep", {"0.1"});
    auto slow = DetachedProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(quick && slow);
    EXPECT_TRUE(DetachedProcess::waitForExit(*quick, 5s));
    // Running out of time gives false and leaves the process alive, which is why it is killed
    // below before the second wait.
    EXPECT_FALSE(DetachedProcess::waitForExit(*slow, 100ms));
    ::kill(*slow, SIGKILL);
    EXPECT_TRUE(DetachedProcess::waitForExit(*slow, 5s));
}

TEST(DetachedProcessTest, FindsOnlyExecutableFilesOnThePath) {
    TemporaryDirectory first, second;
    // The earlier directory holds a match that is not executable, so the search has to go on to
    // the second one.
    writeFile(first.path() / "pavucontrol", "not executable");
    writeFile(second.path() / "pavucontrol", "#!/bin/sh\n");
    fs::permissions(second.path() / "pavucontrol", fs::perms::owner_all);
    // Directories usually carry execute permission too, so checking that bit alone would wrongly
    // accept this one.
    fs::create_directory(first.path() / "systemsettings");
    // The leading colons make empty entries, which the search has to get past before it reaches
    // the real directories.
    ScopedEnvironmentVariable path("PATH", "::" + first.path().string() + ":" + second.path().string());
    EXPECT_EQ(DetachedProcess::findOnPath("pavucontrol"), second.path() / "pavucontrol");
    EXPECT_FALSE(DetachedProcess::findOnPath("systemsettings"));
    EXPECT_FALSE(DetachedProcess::findOnPath("gnome-control-center"));
    EXPECT_FALSE(DetachedProcess::findOnPath("../pavucontrol"));
}
