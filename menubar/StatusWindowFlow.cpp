/*
 * Decides when the status window stands in for the tray and keeps its contents current. Status
 * calls go to the tray first and are then stored in state_, from which redraw() derives what the
 * window draws. The window's visibility follows trayState_, which is set by setTrayAvailable() or
 * by a timer when no answer comes. Until install() has run, calls only reach the tray and the
 * stored state; install() then draws and acts on what has been gathered.
 */
#include "menubar/StatusWindowFlow.h"

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

// The constructor is private, so a flow is always owned by a shared_ptr. weak_from_this() depends
// on that, and it is still empty during construction, which is why the callbacks are set in
// install().
std::shared_ptr<StatusWindowFlow> StatusWindowFlow::create(std::shared_ptr<StatusBarPresenting> tray,
                                                           std::shared_ptr<StatusWindowPresenting> window,
                                                           Handlers handlers, std::shared_ptr<TaskQueue> mainQueue) {
    return std::shared_ptr<StatusWindowFlow>(
        new StatusWindowFlow(std::move(tray), std::move(window), std::move(handlers), std::move(mainQueue)));
}

StatusWindowFlow::StatusWindowFlow(std::shared_ptr<StatusBarPresenting> tray,
                                   std::shared_ptr<StatusWindowPresenting> window, Handlers handlers,
                                   std::shared_ptr<TaskQueue> mainQueue)
    : tray_(std::move(tray)),
      window_(std::move(window)),
      handlers_(std::move(handlers)),
      mainQueue_(std::move(mainQueue)) {}

void StatusWindowFlow::install() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    if (installed_) return;
    installed_ = true;
    tray_->onSettingsPermissionsTapped = weakCallback(weak_from_this(), [](StatusWindowFlow& self) {
        if (self.onSettingsPermissionsTapped) self.onSettingsPermissionsTapped();
    });
    tray_->install();
    window_->onCommand = weakBind(weak_from_this(), &StatusWindowFlow::run);
    window_->onCloseRequested = weakCallback(weak_from_this(), [](StatusWindowFlow& self) { self.closeRequested(); });
    redraw();
    // Acts on an answer that came before install(). Without one, the window waits for
    // setTrayAvailable() or for the 5000 ms to run out; with a tray present there is nothing to
    // show.
    if (trayState_ == Tray::absent) {
        showWindow(/*activate=*/false);
    } else if (trayState_ == Tray::unknown) {
        trayAnswerTimer_.start(mainQueue_, trayAnswerLimit,
                               weakCallback(weak_from_this(), [](StatusWindowFlow& self) { self.trayAnswerOverdue(); }));
    }
}

void StatusWindowFlow::update(bool permissionsReady, bool isRecording) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    tray_->update(permissionsReady, isRecording);
    state_.permissionsReady = permissionsReady;
    state_.isRecording = isRecording;
    if (installed_) redraw();
}

void StatusWindowFlow::showMicrophoneWarning(MicrophoneWarning warning) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    tray_->showMicrophoneWarning(warning);
    state_.warningText = std::string(presentMicrophoneWarning(warning).advice);
    if (installed_) redraw();
}

void StatusWindowFlow::setTrayAvailable(bool available) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    const Tray previous = trayState_;
    trayState_ = available ? Tray::present : Tray::absent;
    // A repeated answer changes nothing: if the user has closed the window, another "no" does not
    // bring it back. Only a change of state gets past this line.
    if (!installed_ || previous == trayState_) return;
    trayAnswerTimer_.cancel();
    if (available) {
        if (windowShown_) logLine("MacCompanionMenuBarApp: a tray appeared; it shows the status from now on");
        hideWindow();
    } else {
        trayWentAway();
    }
}

void StatusWindowFlow::trayAnswerOverdue() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // An answer that has already been taken in outweighs the timeout.
    if (trayState_ != Tray::unknown) return;
    logLine("MacCompanionMenuBarApp: the session bus did not say whether a tray exists; showing the status window");
    // Counts as a "no" from here on: reopen() works, a late "no" is a mere repeat, and a late
    // "yes" still hides the window.
    trayState_ = Tray::absent;
    showWindow(/*activate=*/false);
}

void StatusWindowFlow::trayWentAway() {
    logLine("MacCompanionMenuBarApp: no tray; showing the status window");
    // Shown without taking the keyboard: the user did not ask for it, and
    // the permissions window may be waiting for an answer.
    showWindow(/*activate=*/false);
}

void StatusWindowFlow::reopen() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Also ignored while the answer is awaited. Once the tray is absent, this brings back a closed
    // window or raises one already shown.
    if (!installed_ || trayState_ != Tray::absent) return;
    showWindow(/*activate=*/true);
}

void StatusWindowFlow::showWindow(bool activate) {
    redraw();
    window_->show(activate);
    windowShown_ = true;
}

void StatusWindowFlow::hideWindow() {
    if (!windowShown_) return;
    window_->hide();
    windowShown_ = false;
}

void StatusWindowFlow::closeRequested() {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Hidden before the redraw, so the note does not vanish before the user's eyes; it is simply
    // gone the next time the window shows. Hiding because a tray appeared does not count as a
    // close.
    hideWindow();
    if (!state_.hasBeenClosed) {
        logLine("MacCompanionMenuBarApp: status window closed; Kestova keeps running");
        state_.hasBeenClosed = true;
        redraw();
    }
}

void StatusWindowFlow::run(StatusWindowCommand command) {
    KESTOVA_DCHECK_ON_QUEUE(mainQueue_);
    // Points at the stored callback instead of copying it. It stays null for a value outside the
    // enum, and an empty callback is skipped below.
    const std::function<void()>* handler = nullptr;
    switch (command) {
        case StatusWindowCommand::about: handler = &handlers_.showAbout; break;
        case StatusWindowCommand::permissions: handler = &onSettingsPermissionsTapped; break;
        case StatusWindowCommand::openApp: handler = &handlers_.openWebApp; break;
        case StatusWindowCommand::checkForUpdates: handler = &handlers_.checkForUpdates; break;
        case StatusWindowCommand::quit: handler = &handlers_.quit; break;
    }
    if (handler && *handler) (*handler)();
}

void StatusWindowFlow::redraw() { window_->update(presentStatusWindow(state_)); }

}  // namespace kestova
