#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "core/Expected.h"

namespace kestova {

struct GroupLeaderProcessOptions {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // Absent: the caller's working directory.
    std::optional<std::filesystem::path> workingDirectory;
    // The child's whole environment, "NAME=value" entries.
    std::vector<std::string> environment;
    // Standard error goes to a pipe whose reading end takeStandardError()
    // hands out, instead of being shared with ours. Whoever takes it must
    // keep reading, or a chatty child blocks.
    bool pipeStandardError = false;
    // Descriptors the child gets as 3, 4, ... in this order (for a channel
    // such as a browser's DevTools pipe); every other one stays ours, even
    // one left inheritable (as the servers' sockets are): the child has its
    // standard descriptors and these, nothing else. The caller keeps and
    // closes its own copies.
    std::vector<int> inheritedDescriptors;
};

// A long-running child that leads its own process group: standard input from
// /dev/null, standard output and error shared with us (or standard error to
// a pipe, on request), signal mask and
// dispositions reset, and SIGKILL as its parent-death signal, so a companion
// that dies does not leave it behind. Nothing waits for it.
//
// The parent-death signal follows the thread that spawned the child: spawn
// from a thread that lives as long as the process (the main thread).
//
// The child stays unreaped until killGroup(), or until it has exited and this
// object goes away, so its process ID (and with it the group's ID) cannot be
// reused while this object may still signal it.
//
// Thread contract: not thread-safe; one owner (the launcher, main queue).
class GroupLeaderProcess {
public:
    // The error is the reason it could not start (strerror text), including
    // failures of the executable itself to load (exec).
    static Expected<GroupLeaderProcess, std::string> spawn(const GroupLeaderProcessOptions& options);

    GroupLeaderProcess(GroupLeaderProcess&& other) noexcept;
    GroupLeaderProcess& operator=(GroupLeaderProcess&& other) noexcept;
    GroupLeaderProcess(const GroupLeaderProcess&) = delete;
    GroupLeaderProcess& operator=(const GroupLeaderProcess&) = delete;
    // Reaps the child when it has exited; a running child is left running.
    ~GroupLeaderProcess();

    pid_t pid() const { return pid_; }
    const std::filesystem::path& executable() const { return executable_; }

    // The reading end of the child's standard error pipe (close-on-exec),
    // once; -1 without one. The caller owns it.
    int takeStandardError() { return std::exchange(standardError_, -1); }

    // True until the child has exited (checked without reaping it).
    bool isRunning() const;

    // Sends the signal to the whole group while the leader is still ours to
    // signal (unreaped); false when it is not.
    bool signalGroup(int signal);

    // Waits until the leader has exited or the deadline has passed (without
    // reaping it); true when it has exited.
    bool waitForExit(std::chrono::steady_clock::time_point deadline) const;

    // Sends SIGKILL to the whole group while the leader is still ours to
    // signal, then reaps the leader (bounded wait).
    void killGroup();

private:
    GroupLeaderProcess(pid_t pid, std::filesystem::path executable, int standardError);
    void reapIfExited();

    pid_t pid_ = -1;
    bool reaped_ = true;
    std::filesystem::path executable_;
    int standardError_ = -1;
};

}  // namespace kestova
