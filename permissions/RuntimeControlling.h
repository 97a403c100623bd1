#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/MicrophoneWarning.h"
#include "websocket/CompanionMessages.h"

namespace kestova {

// Why a start failed: the secure local connection (certificate files, trust,
// identity; the user can enable it again in the permissions window), a
// port another process holds (worth trying again once it lets go) or
// anything else (shown as it is).
struct RuntimeStartFailure {
    enum class Kind { secureLocalConnection, portHeld, other };
    Kind kind = Kind::other;
    // The user-facing text.
    std::string description;
    // portHeld: the port, and who holds it ("user mallory", "another process").
    std::uint16_t heldPort = 0;
    std::string holder;

    friend bool operator==(const RuntimeStartFailure&, const RuntimeStartFailure&) = default;
};

// What the permission flow (or the headless shell) sees of the runtime.
//
// Thread contract: start() and stop() return at once; the work runs on the
// runtime's own queue. Every callback is invoked on the main queue, later,
// as a task of its own (never inside start() or stop()), so receivers handle
// it where they run without posting it on.
class RuntimeControlling {
public:
    virtual ~RuntimeControlling() = default;

    // Installed once, before the first start request.
    std::function<void(bool)> onRecordingStateChanged;
    std::function<void(const CompanionPermissionsRevoked&)> onPermissionsRevoked;
    std::function<void(const RuntimeStartFailure&)> onStartupFailure;
    std::function<void(const std::string&)> onSecureLocalFailure;
    // What the running capture learns about the microphone (muted, no
    // microphone, silent while recording; none once it is well again).
    std::function<void(MicrophoneWarning)> onMicrophoneWarningChanged;
    // A start succeeded; the notice, when present, says what keeps the
    // browser from some of the listeners ("port 17777 on ::1 is held by
    // user mallory"), for the secure-connection row.
    std::function<void(const std::optional<std::string>& connectionNotice)> onStarted;

    virtual void start(bool interactiveTrust) = 0;
    virtual void stop() = 0;
};

}  // namespace kestova
