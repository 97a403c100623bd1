#pragma once

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace kestova {

// Finds and ends the running processes of one executable that belong to the
// current user, by scanning /proc. A process matches when /proc/PID/exe is
// that executable (also when the file has since been replaced or deleted)
// and both its real and effective user IDs are our real user ID. This
// process never matches. A script's processes run its interpreter, so a
// script never matches anything: pass real executables only.
//
// Thread contract: stateless; any thread.
class UserProcessScan {
public:
    static std::vector<pid_t> processesOf(const std::filesystem::path& executable);

    // SIGKILL to every match. Each process is pinned with a pidfd and checked
    // again before the signal, so a process ID reused in between is never hit.
    // Returns how many were signalled.
    static std::size_t killProcessesOf(const std::filesystem::path& executable);
};

}  // namespace kestova
