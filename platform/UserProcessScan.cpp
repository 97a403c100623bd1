/*
 * Walks the numeric entries of /proc and keeps the processes whose executable link and user IDs
 * fit. Both public methods first resolve the given path to its canonical form, since the kernel's
 * link holds a resolved path, and both decide through matches(). Killing repeats that test once a
 * process is pinned.
 */
#include "platform/UserProcessScan.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/ProcFile.h"

namespace kestova {

namespace {

std::optional<pid_t> processId(const std::string& name) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
}

bool belongsToUs(pid_t pid) {
    std::istringstream status(readProcFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The kernel lists real, effective, saved and file system IDs in that order after "Uid:",
        // so the first two numbers past these four characters are the ones compared.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        fields >> real >> effective;
        return fields && real == static_cast<long>(getuid()) && effective == static_cast<long>(getuid());
    }
    return false;
}

bool runs(pid_t pid, const std::filesystem::path& executable) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (error) return false;  // kernel threads, other users' processes, gone
    constexpr std::string_view deleted = " (deleted)";
    // The kernel appends this suffix once the file is unlinked or replaced: "/opt/tool (deleted)"
    // is compared as "/opt/tool".
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target == executable.string();
}

bool matches(pid_t pid, const std::filesystem::path& executable) {
    // The link is checked before the status file, so a process running something else costs one
    // readlink and no parsing.
    return pid != getpid() && runs(pid, executable) && belongsToUs(pid);
}

std::optional<std::filesystem::path> canonicalPath(const std::filesystem::path& executable) {
    std::error_code error;
    auto path = std::filesystem::canonical(executable, error);
    if (error) return std::nullopt;
    return path;
}

}  // namespace

std::vector<pid_t> UserProcessScan::processesOf(const std::filesystem::path& executable) {
    std::vector<pid_t> found;
    const auto target = canonicalPath(executable);
    if (!target) return found;
    std::error_code error;
    // If /proc cannot be opened, the iterator starts at its end and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto pid = processId(entry.path().filename().string());
        if (pid && matches(*pid, *target)) found.push_back(*pid);
    }
    return found;
}

std::size_t UserProcessScan::killProcessesOf(const std::filesystem::path& executable) {
    const auto target = canonicalPath(executable);
    if (!target) return 0;
    std::size_t signalled = 0;
    for (pid_t pid : processesOf(*target)) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;  // gone already
        // The pidfd names one process for good; check that it is still the
        // one we found before signalling it.
        if (matches(pid, *target) && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) ++signalled;
        close(pidfd);
    }
    return signalled;
}

}  // namespace kestova
