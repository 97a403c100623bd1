/*
 * Turns application events into calls on the pieces supplied by the environment. create() starts
 * the updater, and applicationDidFinishLaunching() later builds the tray and the permission flow.
 * From then on a non-null statusBarController_ marks a finished launch, while terminated_ latches
 * once and is not reset. Reopen requests and desktop actions check both before they touch the
 * permission flow, the windows or the web app.
 */
#include "app/AppDelegate.h"

#include "core/Log.h"
#include "core/WeakCallback.h"

namespace kestova {

std::shared_ptr<AppDelegate> AppDelegate::create(Environment environment) {
    // The shared_ptr must own the delegate before weak_from_this() or shared_from_this() is used.
    // make_shared cannot reach the private constructor, hence the plain new.
    auto delegate = std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
    if (delegate->updaterController_) delegate->updaterController_->startAutomaticChecks();
    return delegate;
}

// The parameter is moved from first, so the other members copy out of environment_. That works
// because environment_ is declared ahead of them and is therefore initialised first.
AppDelegate::AppDelegate(Environment environment)
    : environment_(std::move(environment)),
      runtime_(environment_.runtime),
      updaterController_(environment_.updater) {}

void AppDelegate::applicationDidFinishLaunching() {
    if (statusBarController_ || terminated_) return;
    // A migration leaves statusBarController_ null, so later reopen requests and desktop actions
    // find launching unfinished and do no more than their early returns allow.
    if (environment_.migrateLegacyBundle && environment_.migrateLegacyBundle()) {
        // The relaunched instance takes over; this one builds nothing more.
        return;
    }
    if (environment_.registerLaunchAtLogin) environment_.registerLaunchAtLogin();

    StatusBarActions actions;
    // Both actions hold the delegate weakly. The delegate owns the tray, so a strong capture kept
    // by the tray would form a cycle.
    actions.checkForUpdates = weakCallback(weak_from_this(), [](AppDelegate& self) {
        self.environment_.application->activate();
        if (self.updaterController_) self.updaterController_->checkForUpdates();
    });
    actions.quit = weakCallback(weak_from_this(), [](AppDelegate& self) { self.environment_.application->terminate(); });
    statusBarController_ = environment_.makeStatusBar(std::move(actions));

    // The tray must exist by now because the permission flow receives it. The coordinator is
    // stored before start() runs.
    permissionFlowCoordinator_ = environment_.makePermissionFlow(
        statusBarController_, std::static_pointer_cast<PermissionFlowAlertPresenting>(shared_from_this()));
    permissionFlowCoordinator_->start();
}

bool AppDelegate::applicationShouldHandleReopen(const std::optional<std::string>& activationToken) {
    environment_.application->activate();
    // Before launching finishes or after termination, a reopen only activates the application.
    // Past this check permissionFlowCoordinator_ is used without a null test, relying on a
    // completed launch.
    if (!statusBarController_ || terminated_) return true;
    if (environment_.reopenStatusWindow) environment_.reopenStatusWindow();
    if (permissionFlowCoordinator_->hasMissingPermission()) {
        logLine("MacCompanionMenuBarApp: reopened while a permission is missing; showing the permissions window");
        if (statusBarController_->onSettingsPermissionsTapped) statusBarController_->onSettingsPermissionsTapped();
        return true;
    }
    if (environment_.webAppLauncher) environment_.webAppLauncher->launch(/*reloadStart=*/false, activationToken);
    return true;
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    if (environment_.webAppLauncher) environment_.webAppLauncher->terminateAll();
    if (permissionFlowCoordinator_) permissionFlowCoordinator_->stop();
}

bool AppDelegate::activateAction(const std::string& name, const std::optional<std::string>& activationToken) {
    // Quit comes ahead of the launch check, so it works even while launching is unfinished.
    if (name == "quit") {
        environment_.application->terminate();
        return true;
    }
    // Unknown names are rejected before the state check, so they return false at any time, whereas
    // a known action that comes too early is logged and returns true.
    if (name != "permissions" && name != "about" && name != "open") return false;
    if (!statusBarController_ || terminated_) {
        logLine("MacCompanionMenuBarApp: ignoring the \"" + name + "\" action: launching has not finished");
        return true;
    }
    environment_.application->activate();
    if (name == "permissions") {
        if (statusBarController_->onSettingsPermissionsTapped) statusBarController_->onSettingsPermissionsTapped();
    } else if (name == "about") {
        if (environment_.showAbout) environment_.showAbout();
    } else if (environment_.webAppLauncher) {
        environment_.webAppLauncher->launch(/*reloadStart=*/true, activationToken);
    }
    return true;
}

void AppDelegate::presentStartupFailure(const std::string& message) {
    environment_.application->activate();
    environment_.application->showWarning("Kestova could not finish starting.", message);
}

void AppDelegate::presentWebShellAlert(const std::string& title, const std::string& message) {
    environment_.application->activate();
    environment_.application->showWarning(title, message);
}

}  // namespace kestova
