#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "capture/MicrophoneWarning.h"
#include "core/OneShotTimer.h"
#include "core/TaskQueue.h"
#include "platform/DesktopNotifying.h"

namespace kestova {

// Which desktop notifications the companion shows, and when:
// - a microphone warning is posted once when it begins (a different warning
//   replaces it) and withdrawn when it clears;
// - while recording on a desktop without a tray, a resident "Kestova is
//   recording" with an "Open App" button stands in for the tray's recording
//   icon; it is withdrawn when recording ends or a tray appears. A recording
//   that ends and starts again within recordingEndGrace (a newer client
//   taking the stream over) keeps the one notification.
// Until told otherwise it assumes a tray, so a desktop that has one never
// sees the recording notification flash up at start.
//
// Thread contract: created, used and destroyed on the main queue (checked in
// debug builds); the notifier's action callback arrives there too.
class CompanionNotificationFlow final : public std::enable_shared_from_this<CompanionNotificationFlow> {
public:
    static constexpr const char* kMicrophoneWarningKey = "microphone-warning";
    static constexpr const char* kRecordingKey = "recording";
    static constexpr const char* kOpenAppAction = "open-app";
    static constexpr std::chrono::milliseconds recordingEndGrace{5000};

    // openWebApp: what the tray's "Open App" does.
    static std::shared_ptr<CompanionNotificationFlow> create(std::shared_ptr<TaskQueue> mainQueue,
                                                             std::shared_ptr<DesktopNotifying> notifier,
                                                             std::function<void()> openWebApp);

    void setMicrophoneWarning(MicrophoneWarning warning);
    void setRecording(bool isRecording);
    void setTrayAvailable(bool available);
    // At quit: nothing of ours stays on screen.
    void withdrawAll();

private:
    CompanionNotificationFlow(std::shared_ptr<TaskQueue> mainQueue, std::shared_ptr<DesktopNotifying> notifier,
                              std::function<void()> openWebApp);
    void updateRecordingNotification();
    void withdrawRecordingNotification();
    void handleAction(const std::string& key, const std::string& action);

    std::shared_ptr<TaskQueue> mainQueue_;
    std::shared_ptr<DesktopNotifying> notifier_;
    std::function<void()> openWebApp_;
    MicrophoneWarning postedWarning_ = MicrophoneWarning::none;
    bool isRecording_ = false;
    bool trayAvailable_ = true;
    bool recordingPosted_ = false;
    // Runs while a posted recording notification waits out the grace.
    OneShotTimer recordingWithdrawal_;
};

}  // namespace kestova
