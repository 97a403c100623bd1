/*
 * Starts a dbus-daemon on a socket in a temporary directory and polls for the socket file; after
 * ten seconds without it the constructor still returns normally, with running_ left false for the
 * caller to check.
 */
#include "testsupport/PrivateSessionBus.h"

#include <chrono>
#include <thread>

namespace kestova::testing {

PrivateSessionBus::PrivateSessionBus() : directory_("kestova-bus") {
    const auto socket = directory_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = std::make_unique<BackgroundProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--nosyslog", "--address=" + address_});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // With an error code, a failed lookup counts as not there yet instead of throwing.
        std::error_code error;
        if (std::filesystem::exists(socket, error)) {
            running_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kestova::testing
