#pragma once

#include <functional>
#include <string>

#include "websocket/CompanionMessages.h"

namespace kestova {

// What the permission flow (or the headless shell) sees of the runtime.
// start() and stop() return at once; the work runs on the runtime's queue.
class RuntimeControlling {
public:
    virtual ~RuntimeControlling() = default;

    // Installed once, before the first start request.
    std::function<void(bool)> onRecordingStateChanged;
    std::function<void(const CompanionPermissionsRevoked&)> onPermissionsRevoked;
    std::function<void(const std::string&)> onStartupFailure;
    std::function<void(const std::string&)> onSecureLocalFailure;

    virtual void start(bool interactiveTrust) = 0;
    virtual void stop() = 0;
};

}  // namespace kestova
