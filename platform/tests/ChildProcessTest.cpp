/*
 * Runs real system programs through ChildProcess::run and checks what comes back once they have
 * ended. A child that exits with a nonzero status or is killed at the timeout still gives a
 * result, while a program that cannot be started gives an error text. The large transfers make
 * sure that input and both output streams are served side by side.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "platform/ChildProcess.h"

using namespace kestova;
using namespace std::chrono_literals;

TEST(ChildProcessTest, SeparatesOutputStreamsAndReportsTheExitStatus) {
    auto result = ChildProcess::run("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->standardOutput, "out");
    EXPECT_EQ(result->standardError, "err");
    EXPECT_EQ(result->exitStatus, 3);
    EXPECT_FALSE(result->succeeded());
}

TEST(ChildProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    // printf repeats its format for each argument, so every one shows up whole before a bar. A
    // shell would have split, expanded or executed parts of them.
    auto result = ChildProcess::run("/usr/bin/printf", {"%s|", "a b", "$HOME", "; rm -rf /", "*"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput, "a b|$HOME|; rm -rf /|*|");
    EXPECT_TRUE(result->succeeded());
}

TEST(ChildProcessTest, StandardInputIsEmptyOrTheGivenBytes) {
    auto empty = ChildProcess::run("/bin/cat", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->standardOutput, "");
    ChildProcessOptions options;
    // cat writes back while it is still being fed, so writing all the input before reading any
    // output would leave both sides blocked on full pipes.
    options.standardInput = std::string(200000, 'x');  // more than a pipe holds
    auto echoed = ChildProcess::run("/bin/cat", {}, options);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->standardOutput.size(), 200000u);
}

TEST(ChildProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Standard output is filled first, then standard error. A parent that read the first stream to
    // its end before touching the second would hang, as the child blocks on the second while still
    // holding the first open.
    auto result = ChildProcess::run("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput.size(), 300000u);
    EXPECT_EQ(result->standardError.size(), 300000u);
}

TEST(ChildProcessTest, TimeoutKillsTheChild) {
    ChildProcessOptions options;
    options.timeout = 200ms;
    auto result = ChildProcess::run("/bin/sleep", {"30"}, options);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timedOut);
    EXPECT_EQ(result->terminatingSignal, SIGKILL);
    // A child ended by a signal has no exit status, so the field stays empty rather than 0.
    EXPECT_FALSE(result->exitStatus);
}

TEST(ChildProcessTest, EnvironmentOverridesAndMissingProgram) {
    ChildProcessOptions options;
    // A value of nullopt removes the variable. ${HOME-unset} prints "unset" only for a variable
    // that is not set at all; an empty HOME would give "42:".
    options.environment = {{"KESTOVA_PROBE", "42"}, {"HOME", std::nullopt}};
    auto result = ChildProcess::run("/bin/sh", {"-c", "echo \"$KESTOVA_PROBE:${HOME-unset}\""}, options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput, "42:unset\n");

    auto missing = ChildProcess::run("/nonexistent/tool", {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/tool"), std::string::npos);
}
