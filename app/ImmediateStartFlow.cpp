/*
 * Starts the runtime without asking for permissions and turns its callbacks into tray updates and
 * alerts. start wires the callbacks first and starts the runtime last, so an early report already
 * finds its handler. Each report travels through the main queue and is dropped there if the flow
 * is gone or stopped. The flow holds the runtime and tray strongly but the alert presenter weakly,
 * so failures go unshown once the presenter is gone.
 */
#include "app/ImmediateStartFlow.h"

#include "core/Log.h"
#include "core/WeakCallback.h"

namespace kestova {

std::shared_ptr<ImmediateStartFlow> ImmediateStartFlow::create(
    std::shared_ptr<RuntimeControlling> runtime, std::shared_ptr<StatusBarPresenting> statusBar,
    std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter, std::shared_ptr<TaskQueue> mainQueue) {
    return std::shared_ptr<ImmediateStartFlow>(new ImmediateStartFlow(
        std::move(runtime), std::move(statusBar), std::move(alertPresenter), std::move(mainQueue)));
}

ImmediateStartFlow::ImmediateStartFlow(std::shared_ptr<RuntimeControlling> runtime,
                                       std::shared_ptr<StatusBarPresenting> statusBar,
                                       std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter,
                                       std::shared_ptr<TaskQueue> mainQueue)
    : runtime_(std::move(runtime)),
      statusBar_(std::move(statusBar)),
      alertPresenter_(std::move(alertPresenter)),
      mainQueue_(std::move(mainQueue)) {}

void ImmediateStartFlow::start() {
    if (started_) return;
    started_ = true;
    statusBar_->install();
    statusBar_->update(true, false);
    statusBar_->onSettingsPermissionsTapped = [] {
        logLine("MacCompanionMenuBarApp: this build has no permissions window; the audio server grants recording");
    };
    auto weak = weak_from_this();
    // Wraps a report for the main queue. The stopped flag is read when the task runs, not when it
    // is posted, so a report queued before stop() is still dropped. The weak pointer keeps the
    // runtime's stored callbacks from forming an ownership cycle with the flow.
    auto onMain = [weak, queue = mainQueue_](auto function) {
        queue->async([weak, function = std::move(function)] {
            if (auto self = weak.lock(); self && !self->stopped_) function(*self);
        });
    };
    runtime_->onRecordingStateChanged = [onMain](bool isRecording) {
        onMain([isRecording](ImmediateStartFlow& self) { self.statusBar_->update(true, isRecording); });
    };
    runtime_->onStartupFailure = [onMain](const std::string& message) {
        onMain([message](ImmediateStartFlow& self) {
            if (auto alert = self.alertPresenter_.lock()) alert->presentStartupFailure(message);
        });
    };
    runtime_->onSecureLocalFailure = [onMain](const std::string& message) {
        onMain([message](ImmediateStartFlow& self) {
            logLine("MacCompanionMenuBarApp: secure local connection lost: " + message);
            self.statusBar_->update(true, false);
            if (auto alert = self.alertPresenter_.lock()) alert->presentStartupFailure(message);
        });
    };
    runtime_->onPermissionsRevoked = [onMain](const CompanionPermissionsRevoked&) {
        // The one update whose first argument is false; the next recording change sets it back to
        // true.
        onMain([](ImmediateStartFlow& self) { self.statusBar_->update(false, false); });
    };
    runtime_->start(true);
}

void ImmediateStartFlow::stop() {
    if (stopped_) return;
    // Set before the runtime stops, so reports caused by the stop itself no longer reach the tray
    // or the alert.
    stopped_ = true;
    runtime_->stop();
}

}  // namespace kestova
