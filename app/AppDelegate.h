#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ApplicationControlling.h"
#include "app/PermissionFlowControlling.h"
#include "permissions/RuntimeControlling.h"
#include "menubar/StatusBarPresenting.h"
#include "permissions/PermissionFlowAlertPresenting.h"
#include "updater/SoftwareUpdater.h"
#include "webshell/WebAppLaunching.h"
#include "webshell/WebShellAlertPresenting.h"

namespace kestova {

// The desktop shell's lifecycle: creates the long-lived objects in their
// order when launching finishes, answers reopen requests and desktop
// actions, shows start failures and web shell failures, and takes everything down at termination.
// Plain C++: the Qt front-end supplies the pieces that draw.
//
// Thread contract: created, called and destroyed on the main queue. The
// permission flow refers back to the delegate only weakly.
class AppDelegate final : public PermissionFlowAlertPresenting,
                          public WebShellAlertPresenting,
                          public std::enable_shared_from_this<AppDelegate> {
public:
    // The tray's commands that the delegate supplies.
    struct StatusBarActions {
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
    };

    struct Environment {
        std::shared_ptr<RuntimeControlling> runtime;
        std::shared_ptr<SoftwareUpdater> updater;
        std::shared_ptr<ApplicationControlling> application;
        std::shared_ptr<WebAppLaunching> webAppLauncher;
        // The legacy bundle migration; true when it renamed the bundle and a
        // relaunch ends this instance.
        std::function<bool()> migrateLegacyBundle;
        std::function<void()> registerLaunchAtLogin;
        std::function<std::shared_ptr<StatusBarPresenting>(StatusBarActions)> makeStatusBar;
        std::function<std::shared_ptr<PermissionFlowControlling>(std::shared_ptr<StatusBarPresenting>,
                                                                 std::weak_ptr<PermissionFlowAlertPresenting>)>
            makePermissionFlow;
        // Shows the About window (the tray's "About Kestova").
        std::function<void()> showAbout;
        // A reopen's part for desktops without a tray: brings the status
        // window to the front where it stands in for the tray.
        std::function<void()> reopenStatusWindow;
    };

    // Construction: the updater is started at once; nothing else happens
    // until applicationDidFinishLaunching().
    static std::shared_ptr<AppDelegate> create(Environment environment);

    void applicationDidFinishLaunching();
    // The user opened the running companion again (a second launch): the
    // status window comes forward where it stands in for the tray; then the
    // web app opens, unless a permission is missing: then the permissions
    // window shows instead (the web app could not reach the companion).
    // activationToken: the desktop's checked token that came with the
    // request, handed to the web shell this request starts and nowhere else.
    bool applicationShouldHandleReopen(const std::optional<std::string>& activationToken = std::nullopt);
    void applicationWillTerminate();

    // The desktop entry's actions: "permissions", "about", "open", "quit".
    // False for an unknown action.
    bool activateAction(const std::string& name, const std::optional<std::string>& activationToken = std::nullopt);

    void presentStartupFailure(const std::string& message) override;
    void presentWebShellAlert(const std::string& title, const std::string& message) override;

    bool hasFinishedLaunching() const { return statusBarController_ != nullptr; }

private:
    explicit AppDelegate(Environment environment);

    const Environment environment_;
    // The four long-lived objects, in the order they are declared.
    const std::shared_ptr<RuntimeControlling> runtime_;
    const std::shared_ptr<SoftwareUpdater> updaterController_;
    std::shared_ptr<PermissionFlowControlling> permissionFlowCoordinator_;
    std::shared_ptr<StatusBarPresenting> statusBarController_;
    bool terminated_ = false;
};

}  // namespace kestova
