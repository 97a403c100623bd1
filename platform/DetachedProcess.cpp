/*
 * Starts programs that outlive the call, finds them on the path and waits for a process by number.
 * spawn leaves the reaping to a detached thread, while waitForExit never reaps: it polls the
 * process's state through kill and /proc, so it also works for processes that are not our
 * children.
 */
#include "platform/DetachedProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ProcFile.h"
#include "platform/SessionSpawn.h"

extern char** environ;

namespace kestova::DetachedProcess {

namespace {

bool isRunning(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A zombie has ended; only its parent's wait is missing. The state is the
    // field after the parenthesised command name.
    const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The process may have gone since the first kill, or its stat may be unreadable; a second kill
    // tells which.
    if (text.empty()) return ::kill(pid, 0) == 0;
    // The name itself may hold parentheses: in "7 (a) b) S 1" the last closing one ends it, and
    // the state S is two characters on.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

Expected<pid_t, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    SessionSpawn spawner;
    spawner.inputFromNull();
    const auto started = spawner.start(program, arguments, environ);
    if (!started) return Unexpected{program.string() + ": " + std::strerror(started.error())};
    const pid_t pid = *started;

    std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

std::optional<std::filesystem::path> findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::stringstream directories(path);
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        if (directory.empty()) continue;  // an empty entry would mean the working directory
        auto candidate = std::filesystem::path(directory) / name;
        std::error_code error;
        // A directory can pass the X_OK test too, where it means search permission.
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (isRunning(pid)) {
        // Checked after the look, so a limit of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kestova::DetachedProcess
