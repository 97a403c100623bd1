#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"

namespace kestova {

// Programs the companion starts and leaves running: the desktop's settings,
// a new instance of itself.
namespace DetachedProcess {

// Starts a program by path with an argument vector (never through a shell)
// in a session of its own, standard input from /dev/null, standard output
// and error inherited, default signal dispositions and an empty signal mask.
// Returns once the program has been executed (an exec failure is an error);
// does not wait for it. A background thread reaps it when it ends, so no
// zombie is left behind while the companion runs.
Expected<pid_t, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The first executable file of that name in $PATH's directories, or absent.
std::optional<std::filesystem::path> findOnPath(const std::string& name);

// Waits until the process no longer runs (gone, or a zombie whose parent has
// not reaped it yet), polling; false when it still runs after the limit.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace DetachedProcess

}  // namespace kestova
