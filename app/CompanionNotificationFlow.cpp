/*
 * Decides when the microphone warning and the recording notification are posted or withdrawn, by
 * comparing what is wanted with what was last posted. The setters store the new state, and
 * updateRecordingNotification() combines recording and tray state into one decision. A single
 * timer delays withdrawal after a recording ends. Button presses come back from the notifier
 * through handleAction().
 */
#include "app/CompanionNotificationFlow.h"

#include <string>

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

std::shared_ptr<CompanionNotificationFlow> CompanionNotificationFlow::create(std::shared_ptr<TaskQueue> mainQueue,
                                                                             std::shared_ptr<DesktopNotifying> notifier,
                                                                             std::function<void()> openWebApp) {
    std::shared_ptr<CompanionNotificationFlow> flow(
        new CompanionNotificationFlow(std::move(mainQueue), std::move(notifier), std::move(openWebApp)));
    // Installed after construction because the callback needs a weak pointer to a flow that is
    // already owned. A strong one would make a cycle, as the flow owns the notifier.
    flow->notifier_->onActionInvoked = weakCallback(
        std::weak_ptr(flow), [](CompanionNotificationFlow& self, const std::string& key, const std::string& action) {
            self.handleAction(key, action);
        });
    return flow;
}

CompanionNotificationFlow::CompanionNotificationFlow(std::shared_ptr<TaskQueue> mainQueue,
                                                     std::shared_ptr<DesktopNotifying> notifier,
                                                     std::function<void()> openWebApp)
    : mainQueue_(std::move(mainQueue)), notifier_(std::move(notifier)), openWebApp_(std::move(openWebApp)) {}

void CompanionNotificationFlow::setMicrophoneWarning(MicrophoneWarning warning) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Repeating the current warning neither posts again nor withdraws twice. Since postedWarning_
    // starts as none, an initial none does nothing.
    if (warning == postedWarning_) return;
    postedWarning_ = warning;
    if (warning == MicrophoneWarning::none) {
        notifier_->withdraw(kMicrophoneWarningKey);
        return;
    }
    const auto texts = presentMicrophoneWarning(warning);
    notifier_->post(kMicrophoneWarningKey,
                    DesktopNotification{std::string(texts.title), std::string(texts.advice), false, {}});
}

void CompanionNotificationFlow::setRecording(bool isRecording) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    isRecording_ = isRecording;
    updateRecordingNotification();
}

void CompanionNotificationFlow::setTrayAvailable(bool available) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    trayAvailable_ = available;
    updateRecordingNotification();
}

void CompanionNotificationFlow::withdrawAll() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // The posted state is reset along with the screen, and the timer is cancelled so that no
    // delayed withdrawal follows.
    postedWarning_ = MicrophoneWarning::none;
    recordingPosted_ = false;
    recordingWithdrawal_.cancel();
    notifier_->withdrawAllNow();
}

void CompanionNotificationFlow::updateRecordingNotification() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    const bool wanted = isRecording_ && !trayAvailable_;
    // Cancelling comes before the comparison below. If recording stops and resumes 3 seconds
    // later, the 5-second timer is cancelled here, recordingPosted_ is still true, and the next
    // line returns with the first notification untouched.
    if (wanted) recordingWithdrawal_.cancel();
    if (wanted == recordingPosted_) return;
    if (!wanted) {
        // A tray took over: at once. The recording ended: after the grace.
        if (trayAvailable_) {
            // Waiting would show the tray icon and the notification side by side.
            withdrawRecordingNotification();
        } else if (!recordingWithdrawal_.isRunning()) {
            // A timer already running is left alone, so repeated reports of a stopped recording do
            // not extend the grace.
            recordingWithdrawal_.start(mainQueue_, recordingEndGrace,
                                       weakCallback(weak_from_this(), [](CompanionNotificationFlow& self) {
                                           self.withdrawRecordingNotification();
                                       }));
        }
        return;
    }
    recordingPosted_ = true;
    logLine("MacCompanionMenuBarApp: recording without a tray; showing a notification while it lasts");
    notifier_->post(kRecordingKey, DesktopNotification{"Kestova is recording", "", true, {{kOpenAppAction, "Open App"}}});
}

void CompanionNotificationFlow::withdrawRecordingNotification() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Reached from the timer or directly when a tray appears. In the second case a grace period
    // may still be running and must not fire later.
    recordingWithdrawal_.cancel();
    if (!recordingPosted_) return;
    recordingPosted_ = false;
    notifier_->withdraw(kRecordingKey);
}

void CompanionNotificationFlow::handleAction(const std::string& key, const std::string& action) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Other keys and actions are ignored, and openWebApp_ may be empty.
    if (key == kRecordingKey && action == kOpenAppAction && openWebApp_) openWebApp_();
}

}  // namespace kestova
