#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/OneShotTimer.h"
#include "core/TaskQueue.h"
#include "menubar/StatusBarPresenting.h"
#include "menubar/StatusWindowPresenting.h"

namespace kestova {

// Where the companion shows its state: the tray, and the status window in
// its place on desktops without one. The permission flow drives it as it
// would drive the tray; every call reaches the tray, and the status window
// is shown exactly while no tray host exists:
// - at start, once the session bus has said there is none (or has not
//   answered within trayAnswerLimit, as without a bus);
// - when a tray host appears the window closes, and when it goes the window
//   returns;
// - closing the window leaves the companion running (the window says so
//   until it is first closed); a second launch brings it back.
// Its buttons run the tray menu's commands.
//
// Thread contract: created, called and destroyed on the main queue; the
// window's callbacks and the timer hold the flow weakly.
class StatusWindowFlow final : public StatusBarPresenting, public std::enable_shared_from_this<StatusWindowFlow> {
public:
    // How long the session bus may take to say whether a tray exists.
    static constexpr std::chrono::milliseconds trayAnswerLimit{5000};

    // The tray menu's commands, run by the window's buttons ("Permissions..."
    // runs onSettingsPermissionsTapped, as the tray's item does).
    struct Handlers {
        std::function<void()> showAbout;
        std::function<void()> openWebApp;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
    };

    static std::shared_ptr<StatusWindowFlow> create(std::shared_ptr<StatusBarPresenting> tray,
                                                    std::shared_ptr<StatusWindowPresenting> window, Handlers handlers,
                                                    std::shared_ptr<TaskQueue> mainQueue);

    void install() override;
    void update(bool permissionsReady, bool isRecording) override;
    // Reaches the tray, and the window shows the warning's advice as its
    // warning line (none clears it).
    void showMicrophoneWarning(MicrophoneWarning warning) override;

    // Whether a tray host exists, as the session bus says (first answer and changes).
    void setTrayAvailable(bool available);

    // A second launch of the companion: brings the window to the front where
    // it stands in for the tray; does nothing while the tray shows the state.
    void reopen();

    bool isWindowShown() const { return windowShown_; }
    const StatusWindowState& windowState() const { return state_; }

private:
    enum class Tray { unknown, present, absent };

    StatusWindowFlow(std::shared_ptr<StatusBarPresenting> tray, std::shared_ptr<StatusWindowPresenting> window,
                     Handlers handlers, std::shared_ptr<TaskQueue> mainQueue);

    void trayAnswerOverdue();
    void trayWentAway();
    void showWindow(bool activate);
    void hideWindow();
    void closeRequested();
    void run(StatusWindowCommand command);
    void redraw();

    const std::shared_ptr<StatusBarPresenting> tray_;
    const std::shared_ptr<StatusWindowPresenting> window_;
    const Handlers handlers_;
    const std::shared_ptr<TaskQueue> mainQueue_;
    OneShotTimer trayAnswerTimer_;
    Tray trayState_ = Tray::unknown;
    bool installed_ = false;
    bool windowShown_ = false;
    StatusWindowState state_;
};

}  // namespace kestova
