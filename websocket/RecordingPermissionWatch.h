#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/RepeatingTimer.h"
#include "core/TaskQueue.h"
#include "websocket/CompanionMessages.h"

namespace kestova {

// Watches, while a recording runs, that the permissions its session needs
// are still granted: a repeating check that reports a loss once per session.
// A missing query stands for a permission the platform does not gate.
//
// Plain state of its owner: created, started, stopped and asked on the
// owner's serial queue, where the check runs too.
class RecordingPermissionWatch {
public:
    struct Queries {
        std::function<bool(const std::string& tapName)> probeSystemAudioTap;
        std::function<bool()> microphonePermissionGranted;
    };

    static constexpr std::chrono::milliseconds kFirstCheckDelay{500};
    static constexpr std::chrono::milliseconds kCheckInterval{2000};
    static constexpr const char* kSystemAudioProbeTapName = "MorvaneSystemAudioPermissionProbe";

    explicit RecordingPermissionWatch(Queries queries) : queries_(std::move(queries)) {}

    // A new session needs both permissions and has reported no loss yet.
    void beginSession();
    // Runs check on queue, first after kFirstCheckDelay and then every
    // kCheckInterval, until stop(); nothing when it already runs.
    void start(const std::shared_ptr<TaskQueue>& queue, Task check);
    void stop();
    bool isRunning() const { return timer_ != nullptr; }

    // The session's permissions that are missing now, or absent when all are
    // there. A loss is answered once per session; later calls answer absent.
    std::optional<CompanionPermissionsRevoked> takeLoss();

private:
    const Queries queries_;
    bool requiresMicPermission_ = false;
    bool requiresSystemAudioPermission_ = false;
    bool lossReported_ = false;
    std::unique_ptr<RepeatingTimer> timer_;
};

}  // namespace kestova
