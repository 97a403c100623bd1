#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Expected.h"

namespace kestova {

// The posix_spawn set-up shared by the ways the companion starts programs:
// the program runs in a session of its own (no controlling terminal, so no
// tool can stop to prompt), with an empty signal mask and every signal at
// its default disposition, whatever this process blocks or ignores. The
// caller adds the standard descriptors' file actions in the order they are
// to run, then starts the program. The program gets those descriptors and
// nothing else: every descriptor above the ones named is closed in it,
// inheritable or not (sockets libraries open without close-on-exec, such as
// the servers' listeners and connections, included).
//
// Thread contract: not thread-safe; used on the thread that made it, for one
// start().
// Lifetime: owns the file actions and spawn attributes and releases them when
// destroyed; descriptors named in duplicate() must stay open until start()
// has returned.
class SessionSpawn {
public:
    SessionSpawn();
    ~SessionSpawn();
    SessionSpawn(const SessionSpawn&) = delete;
    SessionSpawn& operator=(const SessionSpawn&) = delete;

    // The program's standard input reads /dev/null.
    void inputFromNull();
    // The program's descriptor `target` is a copy of our `descriptor`.
    void duplicate(int descriptor, int target);

    // Executes the program by path with the argument vector {program,
    // arguments...} and `environment` ("NAME=value" entries ending in a null
    // pointer). The error is posix_spawn's error number, an exec failure
    // included.
    Expected<pid_t, int> start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               char* const environment[]);

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    // The lowest descriptor the program is not meant to get.
    int firstNotInherited_ = 3;
    bool closesTheRest_ = false;
};

}  // namespace kestova
