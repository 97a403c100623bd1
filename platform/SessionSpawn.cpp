/*
 * Launches a program through posix_spawn with settings gathered beforehand. The constructor fixes
 * the session and signal attributes, the descriptor calls append file actions that the child runs
 * in the order they were added, and starting appends the closing of the rest before it spawns.
 * Descriptor calls must therefore come before the start.
 */
#include "platform/SessionSpawn.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kestova {

SessionSpawn::SessionSpawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    // Signals blocked or ignored here (the headless main blocks SIGTERM in
    // every thread and ignores SIGPIPE) must not carry over to the program.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t noSignals, allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attributes_, &noSignals);
    posix_spawnattr_setsigdefault(&attributes_, &allSignals);
}

SessionSpawn::~SessionSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

void SessionSpawn::inputFromNull() {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
}

void SessionSpawn::duplicate(int descriptor, int target) {
    posix_spawn_file_actions_adddup2(&actions_, descriptor, target);
    // A target of 1 or 2 leaves this at 3, while a target of 5 raises it to 6.
    firstNotInherited_ = std::max(firstNotInherited_, target + 1);
}

Expected<pid_t, int> SessionSpawn::start(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments, char* const environment[]) {
    std::vector<std::string> argumentStrings{program.string()};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into argumentStrings, which must not grow or change from here until the
    // spawn returns.
    for (auto& argument : argumentStrings) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Last, after the copies, so their sources go too.
    if (!closesTheRest_) {
        const int error = posix_spawn_file_actions_addclosefrom_np(&actions_, firstNotInherited_);
        if (error != 0) return Unexpected{error};
        closesTheRest_ = true;
    }
    pid_t pid = -1;
    // The child is not waited for here, so reaping the returned pid is left to the caller.
    const int error = posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environment);
    if (error != 0) return Unexpected{error};
    return pid;
}

}  // namespace kestova
