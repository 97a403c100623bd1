#pragma once

#include <memory>
#include <string>

#include "testsupport/BackgroundProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace kestova::testing {

// A session bus of the test's own: a dbus-daemon on a socket in a temporary
// directory, ended with the object. Nothing reaches the user's session bus.
class PrivateSessionBus {
public:
    PrivateSessionBus();

    // For DBUS_SESSION_BUS_ADDRESS and QDBusConnection::connectToBus.
    const std::string& address() const { return address_; }
    // False when the daemon did not come up within its limit.
    bool isRunning() const { return running_; }

private:
    TemporaryDirectory directory_;
    std::string address_;
    std::unique_ptr<BackgroundProcess> daemon_;
    bool running_ = false;
};

}  // namespace kestova::testing
