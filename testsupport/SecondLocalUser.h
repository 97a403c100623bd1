#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestova::testing {

// Another local user on the same machine, for tests of what one user's
// programs can do to another's companion. Made with useradd, but only inside
// a private world of the test's own: the current test runs again in a child
// process with its own mount namespace (where the user database is a copy
// that holds the new user; the machine's stays untouched) and its own
// network namespace (loopback only, so fixed ports collide with nobody).
//
// Use:
//   if (!SecondLocalUser::inPrivateWorld()) return SecondLocalUser::runThisTestInPrivateWorld();
//   ... the body, with SecondLocalUser::uid() and name() ...
// Without root, runThisTestInPrivateWorld() skips the test.
class SecondLocalUser {
public:
    static constexpr const char* kName = "kestova-second";

    // True in the child that runs the test with the second user present.
    static bool inPrivateWorld();
    // Runs the current test in the private world and fails it when the child
    // fails (its output in the message); skips without root or unshare.
    static void runThisTestInPrivateWorld();

    static std::string name() { return kName; }
    // The second user's uid and gid (only inside the private world).
    static uid_t uid();
    static gid_t gid();
};

// A process that listens on a loopback address and port until it is
// released (or the test process ends), as the second user when `asUser` is
// given. Construction waits until it listens.
class HeldPort {
public:
    // address: "127.0.0.1" or "::1".
    HeldPort(const std::string& address, std::uint16_t port, std::optional<uid_t> asUser = std::nullopt,
             std::optional<gid_t> asGroup = std::nullopt);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // False when the listener could not be set up (the port was taken).
    bool isHeld() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Ends the holder; the port is free when this returns.
    void release();

private:
    pid_t pid_ = -1;
};

}  // namespace kestova::testing
