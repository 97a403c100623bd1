#include "platform/GroupLeaderProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/ExecStrings.h"

namespace kestova {

namespace {

// Runs in the forked child: only async-signal-safe calls until execve. Any
// failure goes back to the parent as an errno through the CLOEXEC pipe.
[[noreturn]] void becomeChild(pid_t parent, int errorPipe, int standardError, const int* inherited,
                              std::size_t inheritedCount, const char* executable, char* const* argv, char* const* envp,
                              const char* workingDirectory) {
    auto fail = [&errorPipe](int error) {
        while (write(errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
        }
        _exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &defaultAction, nullptr);
    }
    if (setpgid(0, 0) != 0) fail(errno);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died before the signal was armed.
    if (getppid() != parent) _exit(127);

    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) fail(errno);
    if (dup2(null, STDIN_FILENO) < 0) fail(errno);
    if (standardError >= 0 && dup2(standardError, STDERR_FILENO) < 0) fail(errno);
    // Descriptors some library left inheritable are not the shell's business.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    if (inheritedCount > 0) {
        // The error pipe must not sit where an inherited descriptor goes.
        const int lowest = static_cast<int>(3 + inheritedCount);
        if (errorPipe < lowest) {
            const int moved = fcntl(errorPipe, F_DUPFD_CLOEXEC, lowest);
            if (moved < 0) fail(errno);
            errorPipe = moved;
        }
        // The sources lie above the targets (see spawn): dup2 leaves each
        // target open across exec.
        for (std::size_t i = 0; i < inheritedCount; ++i) {
            if (dup2(inherited[i], static_cast<int>(3 + i)) < 0) fail(errno);
        }
    }
    if (workingDirectory && chdir(workingDirectory) != 0) fail(errno);
    execve(executable, argv, envp);
    fail(errno);
    _exit(127);
}

}  // namespace

Expected<GroupLeaderProcess, std::string> GroupLeaderProcess::spawn(const GroupLeaderProcessOptions& options) {
    // Everything the child needs is built before fork: it must not allocate.
    std::vector<std::string> argv{options.executable.string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = options.environment;
    auto argvPointers = execPointers(argv);
    auto environmentPointers = execPointers(environment);
    const std::string executable = options.executable.string();
    const std::string workingDirectory = options.workingDirectory ? options.workingDirectory->string() : std::string();

    // Copies of the inherited descriptors above every target number, so that
    // no dup2 in the child overwrites a source still to be copied.
    std::vector<int> inherited;
    auto closeInherited = [&] {
        for (int descriptor : inherited) close(descriptor);
        inherited.clear();
    };
    for (int descriptor : options.inheritedDescriptors) {
        const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, static_cast<int>(3 + options.inheritedDescriptors.size()));
        if (copy < 0) {
            const int error = errno;
            closeInherited();
            return Unexpected{std::string(std::strerror(error))};
        }
        inherited.push_back(copy);
    }

    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        closeInherited();
        return Unexpected{std::string(std::strerror(error))};
    }
    int outputPipe[2] = {-1, -1};
    if (options.pipeStandardError && pipe2(outputPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        close(errorPipe[0]);
        close(errorPipe[1]);
        closeInherited();
        return Unexpected{std::string(std::strerror(error))};
    }
    auto closeOutputPipe = [&] {
        for (int& end : outputPipe) {
            if (end >= 0) close(std::exchange(end, -1));
        }
    };

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(errorPipe[0]);
        close(errorPipe[1]);
        closeOutputPipe();
        closeInherited();
        return Unexpected{std::string(std::strerror(error))};
    }
    if (pid == 0) {
        close(errorPipe[0]);
        becomeChild(parent, errorPipe[1], outputPipe[1], inherited.data(), inherited.size(), executable.c_str(),
                    argvPointers.data(), environmentPointers.data(),
                    options.workingDirectory ? workingDirectory.c_str() : nullptr);
    }
    closeInherited();
    if (outputPipe[1] >= 0) close(std::exchange(outputPipe[1], -1));
    // Also set here, so the group exists before we return whatever the
    // child's scheduling (EACCES once the child has exec'd is fine).
    setpgid(pid, pid);
    close(errorPipe[1]);

    // The pipe closes at a successful exec; otherwise it carries the errno.
    int childError = 0;
    ssize_t got;
    while ((got = read(errorPipe[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    close(errorPipe[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closeOutputPipe();
        return Unexpected{std::string(std::strerror(childError))};
    }
    return GroupLeaderProcess(pid, options.executable, outputPipe[0]);
}

GroupLeaderProcess::GroupLeaderProcess(pid_t pid, std::filesystem::path executable, int standardError)
    : pid_(pid), reaped_(false), executable_(std::move(executable)), standardError_(standardError) {}

GroupLeaderProcess::GroupLeaderProcess(GroupLeaderProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      executable_(std::move(other.executable_)),
      standardError_(std::exchange(other.standardError_, -1)) {}

GroupLeaderProcess& GroupLeaderProcess::operator=(GroupLeaderProcess&& other) noexcept {
    if (this != &other) {
        reapIfExited();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        executable_ = std::move(other.executable_);
        if (standardError_ >= 0) close(standardError_);
        standardError_ = std::exchange(other.standardError_, -1);
    }
    return *this;
}

GroupLeaderProcess::~GroupLeaderProcess() {
    if (standardError_ >= 0) close(standardError_);
    reapIfExited();
}

bool GroupLeaderProcess::isRunning() const {
    if (reaped_ || pid_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT: look without reaping, so the ID stays ours.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return false;
    }
    return info.si_pid == 0;
}

bool GroupLeaderProcess::signalGroup(int signal) {
    if (reaped_ || pid_ <= 0) return false;
    return kill(-pid_, signal) == 0;
}

bool GroupLeaderProcess::waitForExit(std::chrono::steady_clock::time_point deadline) const {
    while (isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void GroupLeaderProcess::killGroup() {
    if (reaped_ || pid_ <= 0) return;
    // The unreaped leader keeps the group's ID from being reused, so this
    // reaches only the group we started.
    kill(-pid_, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!reaped_) {
        const pid_t got = waitpid(pid_, nullptr, WNOHANG);
        if (got == pid_ || (got < 0 && errno != EINTR)) {
            reaped_ = true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;  // stuck in the kernel; the destructor tries again
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void GroupLeaderProcess::reapIfExited() {
    if (reaped_ || pid_ <= 0) return;
    pid_t got;
    while ((got = waitpid(pid_, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != 0) reaped_ = true;
}

}  // namespace kestova
