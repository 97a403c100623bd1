/*
 * Starts a program with posix_spawn, sends its output to a log file in a temporary directory, and
 * later signals and reaps it. The constructor returns as soon as the child is spawned, so a caller
 * that needs the program to be ready polls the log through waitForOutput. signalAndWait and the
 * destructor share pid_ and reaped_: once waitpid has collected the child, its pid is not
 * signalled again, because the kernel may give that number to another process.
 */
#include "testsupport/BackgroundProcess.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestova::testing {

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& environment)
    : directory_("kestova-process"), logPath_(directory_.path() / "output.log") {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        // An inherited variable that the caller also sets is left out, so the child gets one entry
        // per overridden name: with HOME=/tmp/x requested, the inherited HOME=/root is skipped and
        // the loop below adds HOME=/tmp/x.
        if (!environment.count(text.substr(0, text.find('=')))) env.push_back(text);
    }
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    // These point into the strings of argv and env, so neither vector may change until posix_spawn
    // has returned.
    std::vector<char*> argvPointers, envPointers;
    for (auto& text : argv) argvPointers.push_back(text.data());
    argvPointers.push_back(nullptr);
    for (auto& text : env) envPointers.push_back(text.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: standard error copies standard output, so it
    // must come after the log is opened.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child starts with no blocked signals, whatever the test thread has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno. The destructor does not run
    // after this throw, so the unset pid_ is never signalled.
    if (error != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(error));
}

BackgroundProcess::~BackgroundProcess() {
    if (!reaped_) signalAndWait(SIGTERM, std::chrono::seconds(10));
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string BackgroundProcess::output() const {
    return readFile(logPath_);
}

bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look catches text that arrived during the final sleep, and gives a limit of zero
    // one check.
    return output().find(text) != std::string::npos;
}

std::optional<int> BackgroundProcess::signalAndWait(int signal, std::chrono::milliseconds limit) {
    // An absent result has three causes: the child was reaped earlier, it was ended by a signal,
    // or it still runs at the limit. Only the last leaves reaped_ false, so that the destructor
    // can go on to SIGKILL.
    if (reaped_) return std::nullopt;
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace kestova::testing
