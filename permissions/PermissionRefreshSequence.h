#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/MicrophoneWarning.h"
#include "core/TaskQueue.h"
#include "permissions/MicrophonePermissionServing.h"
#include "permissions/PermissionModel.h"
#include "permissions/SecureConnectionPermissionServing.h"
#include "permissions/SystemAudioPermissionServing.h"

namespace kestova {

// What one refresh learnt from the services.
struct PermissionAnswers {
    int microphoneStatus = 0;
    SystemAudioAuthorizationState systemAudioState = SystemAudioAuthorizationState::unknown;
    bool secureConnectionReady = false;
    bool insecureLocalMode = false;
    MicrophoneWarning microphoneDeviceWarning = MicrophoneWarning::none;
};

// The permission flow's refreshes, in the order they were asked. The
// services' questions may block on the audio server and on tools, so each
// refresh asks them all in one task on the check queue and hands the answers
// back to the main queue. Answers come back in order; one older than answers
// already handed out is stale and is handed over as absent, so that its
// caller still learns that the refresh has ended. It also counts each row's
// button work (a request, the secure setup) until the refresh after it is
// answered, stale or not: meanwhile the window shows the row as resolving.
// After stop(), answers are dropped.
//
// Thread contract: created, used and destroyed on the main queue (checked in
// debug builds); the questions run on the check queue and touch nothing but
// the services. The answers hold the sequence weakly: once it is gone, a
// question not yet asked is skipped and onAnswered never runs.
class PermissionRefreshSequence final : public std::enable_shared_from_this<PermissionRefreshSequence> {
public:
    struct Services {
        std::shared_ptr<MicrophonePermissionServing> microphone;
        std::shared_ptr<SystemAudioPermissionServing> systemAudio;
        std::shared_ptr<SecureConnectionPermissionServing> secureConnection;
    };
    // The answers, or absent when newer ones were handed out already.
    using Answered = std::function<void(std::optional<PermissionAnswers>)>;

    static std::shared_ptr<PermissionRefreshSequence> create(Services services, std::shared_ptr<TaskQueue> mainQueue,
                                                             std::shared_ptr<TaskQueue> checkQueue);

    // Asks the services off the main queue; onAnswered runs later, on the
    // main queue, never inside the call. endsActionOf: the row whose button's
    // work has finished once this refresh is answered.
    void refresh(std::optional<PermissionKind> endsActionOf, Answered onAnswered);
    // A row's button work starts (a double click may start two).
    void beginAction(PermissionKind kind);
    bool isActionRunning(PermissionKind kind) const;
    // Answers still on their way are dropped; nothing runs any more.
    void stop();

private:
    PermissionRefreshSequence(Services services, std::shared_ptr<TaskQueue> mainQueue,
                              std::shared_ptr<TaskQueue> checkQueue);

    void answered(std::uint64_t refresh, std::optional<PermissionKind> endsActionOf, PermissionAnswers answers,
                  const Answered& onAnswered);

    const Services services_;
    const std::shared_ptr<TaskQueue> mainQueue_;
    const std::shared_ptr<TaskQueue> checkQueue_;
    // Refreshes asked for, and the newest handed out.
    std::uint64_t requested_ = 0;
    std::uint64_t handedOut_ = 0;
    // Per row (PermissionKind order): button work running.
    std::array<int, allPermissionKinds.size()> runningActions_{};
    bool stopped_ = false;
};

}  // namespace kestova
