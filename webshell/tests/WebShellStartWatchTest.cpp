// One loop per web shell: the watch of its start and end also reads the
// window's DevTools answers, on a real child process and real pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "webshell/WebShellStartWatch.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

// An upper bound only: a wait ends as soon as its condition holds.
constexpr auto kWatchPatience = 10s;

template <class Condition>
bool watchEventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check, for a condition that came true during the final sleep.
    return condition();
}

// A shell that ends at once with status 0, its standard error on a pipe.
struct EndedShell {
    pid_t pid = -1;
    int errorOutput = -1;

    EndedShell() {
        int error[2];
        // Both ends close on exec, so the shell keeps only the copy that dup2 makes as its
        // standard error, which does not inherit the flag.
        EXPECT_EQ(pipe2(error, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            dup2(error[1], STDERR_FILENO);
            execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves without running the exit handlers copied
            // from the test process.
            _exit(127);
        }
        // Without this the pipe would keep a writer after the shell has ended, and its reader
        // would never see the end of the output.
        close(error[1]);
        errorOutput = error[0];
    }
    ~EndedShell() {
        // The check matters after a failed fork: waitpid with -1 would wait for any child of the
        // test process.
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

struct Answers {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::atomic<int> closings{0};

    std::unique_ptr<DevToolsAnswerReader> reader(int descriptor) {
        // The callbacks hold a plain pointer to this object, so it must outlive the reader. The
        // first test declares its answers before the watch that takes the reader, so they are
        // destroyed after it.
        return std::make_unique<DevToolsAnswerReader>(
            descriptor,
            [this](nlohmann::json message) {
                std::lock_guard lock(mutex);
                messages.push_back(message.dump());
            },
            [this] { ++closings; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

TEST(WebShellStartWatchTest, ReadsTheWindowsAnswersUntilTheyCloseThoughTheShellHasGone) {
    EndedShell shell;
    int answerPipe[2];
    ASSERT_EQ(pipe2(answerPipe, O_CLOEXEC), 0);
    Answers answers;
    WebShellStartWatch watch(shell.pid, shell.errorOutput, 100ms, {});
    // Null means that the watch took the reader; a reader it does not take is handed back.
    EXPECT_EQ(watch.watchAnswers(answers.reader(answerPipe[0])), nullptr);
    // A second pipe for the same shell is not taken.
    int otherPipe[2];
    ASSERT_EQ(pipe2(otherPipe, O_CLOEXEC), 0);
    Answers other;
    EXPECT_NE(watch.watchAnswers(other.reader(otherPipe[0])), nullptr);
    close(otherPipe[1]);

    ASSERT_TRUE(watchEventually([&] { return watch.hasSeenExit(); }));
    // Messages end with a NUL byte. The first write carries one whole message and the beginning of
    // a second, so the reader has to keep the remainder until the next write completes it.
    const std::string first = std::string(R"({"id":1,"result":{}})") + '\0' + R"({"method":"Target.)";
    ASSERT_EQ(write(answerPipe[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    const std::string rest = std::string(R"(targetCreated"})") + '\0';
    ASSERT_EQ(write(answerPipe[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_TRUE(watchEventually([&] { return answers.count() == 2; }));
    // Read without the lock, as both messages are in and nothing more is written.
    EXPECT_EQ(answers.messages[0], R"({"id":1,"result":{}})");
    EXPECT_EQ(answers.messages[1], R"({"method":"Target.targetCreated"})");
    // The shell and its output are gone, the window's pipe is not: the watch goes on.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(watch.isFinished());
    EXPECT_EQ(answers.closings.load(), 0);

    // This was the only write end, so the reader now meets the end of the pipe, the last thing the
    // watch was waiting for.
    close(answerPipe[1]);
    ASSERT_TRUE(watchEventually([&] { return watch.isFinished(); }));
    EXPECT_EQ(answers.closings.load(), 1);
    EXPECT_EQ(other.closings.load(), 0);
}

TEST(WebShellStartWatchTest, AFinishedWatchGivesTheAnswersBack) {
    EndedShell shell;
    WebShellStartWatch watch(shell.pid, shell.errorOutput, 100ms, {});
    // With no answers to read, the end of the shell and of its output is enough to finish the
    // watch.
    ASSERT_TRUE(watchEventually([&] { return watch.isFinished(); }));

    int answerPipe[2];
    ASSERT_EQ(pipe2(answerPipe, O_CLOEXEC), 0);
    Answers answers;
    auto returned = watch.watchAnswers(answers.reader(answerPipe[0]));
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(returned->descriptor(), answerPipe[0]);
    close(answerPipe[1]);
}

}  // namespace
