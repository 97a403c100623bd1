#pragma once

#include <QIcon>
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "menubar/StatusBarAppearance.h"
#include "menubar/StatusBarPresenting.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestova {

// The tray item and its menu. The menu is built once, by install(), with
// stable actions whose titles never change; state shows only through the
// icon and the tooltip. The QSystemTrayIcon itself is created only once a
// tray host exists (setTrayAvailable(true)): Qt decides once per process
// whether a tray exists, so creating it earlier would lose the icon for good.
// Without a tray the companion stays usable through its desktop entry's
// actions.
//
// Thread contract: main thread only; the handlers run there.
class StatusBarController final : public QObject, public StatusBarPresenting {
    Q_OBJECT

public:
    struct Handlers {
        std::function<void()> showAbout;        // "About Kestova"
        std::function<void()> openWebApp;       // "Open App"
        std::function<void()> checkForUpdates;  // "Check for Updates"
        std::function<void()> quit;             // "Quit Kestova"
    };

    // resourcesDirectory holds StatusBarIcon and StatusBarIconRecording
    // (.svg, else .png).
    StatusBarController(std::filesystem::path resourcesDirectory, Handlers handlers, QObject* parent = nullptr);
    ~StatusBarController() override;

    void install() override;
    void update(bool permissionsReady, bool isRecording) override;
    void showMicrophoneWarning(MicrophoneWarning warning) override;

    // Whether a tray host is present, once the session bus has answered; the
    // icon appears the first time it is, and a first "no" is logged once.
    void setTrayAvailable(bool available);

    // The menu's commands (also reached through the desktop entry's actions).
    void aboutTapped();
    void settingsPermissionsTapped();
    void openWebAppTapped();
    void checkForUpdatesTapped();
    void quitTapped();

    // What is shown, for the tests and the log.
    bool isInstalled() const { return menu_ != nullptr; }
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    const StatusBarAppearance& appearance() const { return appearance_; }
    QIcon currentIcon() const;
    bool hasRecordingIcon() const { return hasRecordingIcon_; }

private:
    void createTrayIcon();
    void logNoTray();
    void apply();

    std::filesystem::path resourcesDirectory_;
    Handlers handlers_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QIcon idleIcon_;
    QIcon recordingIcon_;
    // Drawn from the two above the first time the tray shows them: most
    // runs never show a warning.
    mutable std::optional<QIcon> dimmedIcon_;
    mutable std::optional<QIcon> idleWarningIcon_;
    mutable std::optional<QIcon> recordingWarningIcon_;
    bool hasRecordingIcon_ = false;
    bool trayAvailable_ = false;
    // Whether the session bus has told yet if a tray host exists.
    bool trayKnown_ = false;
    bool loggedNoTray_ = false;
    StatusBarAppearance appearance_;
    // The last state given, so either call redraws with the other's part.
    bool permissionsReady_ = true;
    bool isRecording_ = false;
    MicrophoneWarning microphoneWarning_ = MicrophoneWarning::none;
};

}  // namespace kestova
