#include "app/desktop/DesktopCompanion.h"

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/AppDelegate.h"
#include "app/ApplicationIdentity.h"
#include "app/CompanionAppRelauncher.h"
#include "app/CompanionRuntime.h"
#include "app/HeadlessHandOver.h"
#include "app/desktop/DesktopPermissionFlow.h"
#include "app/LaunchAtLoginRegistration.h"
#include "app/desktop/QtApplicationShell.h"
#include "core/Log.h"
#include "menubar/AboutWindowController.h"
#include "menubar/StatusBarController.h"
#include "platform/ActivationToken.h"
#include "platform/Bundle.h"
#include "platform/DetachedProcess.h"
#include "platform/qt/DesktopSingleInstance.h"
#include "platform/qt/QtApplicationActivation.h"
#include "platform/qt/QtMainTaskQueue.h"
#include "platform/qt/StatusNotifierHostWatcher.h"
#include "platform/qt/TerminationSignalNotifier.h"
#include "ui/NamedImage.h"
#include "updater/CurlUpdateFeedFetcher.h"
#include "updater/SoftwareUpdater.h"
#include "webshell/ElectronWebShellLauncher.h"

namespace kestova {

namespace {

// How long a relaunched instance lets the one it replaces end before it
// competes for the single-instance name.
constexpr std::chrono::seconds kRelaunchHandOverLimit{10};

// The web shell launcher exists before the delegate that shows its
// failures: this hands them on once the delegate is there.
class DelegateWebShellAlerts final : public WebShellAlertPresenting {
public:
    std::weak_ptr<AppDelegate> delegate;
    void presentWebShellAlert(const std::string& title, const std::string& message) override {
        if (auto strong = delegate.lock()) strong->presentWebShellAlert(title, message);
    }
};

// What a second launch tells the user it asked of the running companion.
std::string forwardedRequestLine(const std::optional<std::string>& action) {
    const std::string prefix = "MacCompanionMenuBarApp: ";
    if (!action) return prefix + "Kestova is already running; asked it to reopen";
    if (*action == "quit") return prefix + "asked the running Kestova to quit";
    if (*action == "open") return prefix + "asked the running Kestova to open the web app";
    if (*action == "permissions") return prefix + "asked the running Kestova to show its permissions";
    if (*action == "about") return prefix + "asked the running Kestova to show About Kestova";
    return prefix + "asked the running Kestova to run the \"" + *action + "\" action";
}

// A token from the session bus is outside input: only a checked one is used,
// and only for the request it came with.
std::optional<std::string> checkedToken(const QString& token) {
    if (token.isEmpty()) return std::nullopt;
    auto checked = checkedActivationToken(token.toStdString());
    if (!checked) logLine("MacCompanionMenuBarApp: ignored an activation token that is not a short printable text");
    return checked;
}

QString environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}


// The running tray companion: what it builds and how the parts are wired to
// the delegate, which orders the launch. Main thread only. It lives on the
// stack of runDesktopCompanion for the whole event loop and outlives every
// callback it installs (its members are destroyed after the loop has
// returned), so those callbacks hold it by plain pointer.
class DesktopCompanion {
public:
    DesktopCompanion(const CommandLine& commandLine, const Bundle& bundle, const QString& applicationId,
                     DesktopSingleInstance& singleInstance);

    DesktopCompanion(const DesktopCompanion&) = delete;
    DesktopCompanion& operator=(const DesktopCompanion&) = delete;

    // Runs the event loop until the companion quits; then lets the runtime
    // finish. The exit status.
    int run();

private:
    // What the delegate is given to build and order the rest.
    AppDelegate::Environment delegateEnvironment();
    // The tray icon and its menu, following the tray host as it comes and goes.
    std::shared_ptr<StatusBarPresenting> makeStatusBar(AppDelegate::StatusBarActions actions);
    std::shared_ptr<PermissionFlowControlling> makePermissionFlow(
        std::shared_ptr<StatusBarPresenting> statusBar, std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter);
    // The autostart entry for this executable and bundle.
    void registerLaunchAtLogin() const;
    // Requests of later launches (over the session bus) and SIGINT/SIGTERM.
    void connectOutsideRequests();
    // Once the event loop runs.
    void finishLaunching();

    const CommandLine& commandLine_;
    const Bundle& bundle_;
    const QString applicationId_;
    DesktopSingleInstance& singleInstance_;
    const std::shared_ptr<QtMainTaskQueue> mainQueue_;
    const std::shared_ptr<CompanionRuntime> runtime_;
    const std::shared_ptr<SoftwareUpdater> updater_;
    const std::shared_ptr<QtApplicationShell> shell_;
    const std::shared_ptr<DelegateWebShellAlerts> webShellAlerts_;
    const std::shared_ptr<WebAppLaunching> webAppLauncher_;
    // Built the first time it shows.
    std::unique_ptr<AboutWindowController> aboutWindow_;
    StatusNotifierHostWatcher trayWatcher_;
    const std::shared_ptr<LiveAppRelauncher> relauncher_;
    const std::shared_ptr<QtApplicationActivation> activation_;
    std::shared_ptr<StatusBarController> statusBarController_;
    std::shared_ptr<AppDelegate> delegate_;
    TerminationSignalNotifier terminationSignals_;
};

DesktopCompanion::DesktopCompanion(const CommandLine& commandLine, const Bundle& bundle, const QString& applicationId,
                                   DesktopSingleInstance& singleInstance)
    : commandLine_(commandLine),
      bundle_(bundle),
      applicationId_(applicationId),
      singleInstance_(singleInstance),
      mainQueue_(std::make_shared<QtMainTaskQueue>("main")),
      runtime_(CompanionRuntime::create({.bundleDirectory = bundle.directory(), .mainQueue = mainQueue_},
                                        SystemScheduler::shared())),
      updater_(SoftwareUpdater::create(SoftwareUpdaterSettings::fromBundle(bundle),
                                       std::make_shared<CurlUpdateFeedFetcher>(), mainQueue_,
                                       SystemScheduler::shared())),
      shell_(std::make_shared<QtApplicationShell>()),
      webShellAlerts_(std::make_shared<DelegateWebShellAlerts>()),
      webAppLauncher_(std::make_shared<ElectronWebShellLauncher>(
          bundle, webShellAlerts_, ElectronWebShellLauncher::Settings{.mainQueue = mainQueue_})),
      trayWatcher_(QDBusConnection::sessionBus()),
      relauncher_(LiveAppRelauncher::forThisProcess(
          mainQueue_,
          [weakShell = std::weak_ptr(shell_)] {
              if (auto strong = weakShell.lock()) strong->terminate();
          },
          SystemScheduler::shared())),
      activation_(std::make_shared<QtApplicationActivation>()) {
    updater_->onOutcome = [weakShell = std::weak_ptr(shell_)](const UpdateCheckOutcome& outcome) {
        if (auto strong = weakShell.lock()) strong->presentUpdateOutcome(outcome);
    };
    delegate_ = AppDelegate::create(delegateEnvironment());
    webShellAlerts_->delegate = delegate_;
    connectOutsideRequests();
}

AppDelegate::Environment DesktopCompanion::delegateEnvironment() {
    AppDelegate::Environment environment;
    environment.runtime = runtime_;
    environment.updater = updater_;
    environment.application = shell_;
    environment.webAppLauncher = webAppLauncher_;
    environment.migrateLegacyBundle = [this] {
        return CompanionAppRelauncher::migrateLegacyBundleIfNeeded(bundle_, *relauncher_);
    };
    environment.registerLaunchAtLogin = [this] { registerLaunchAtLogin(); };
    environment.makeStatusBar = [this](AppDelegate::StatusBarActions actions) {
        return makeStatusBar(std::move(actions));
    };
    environment.makePermissionFlow = [this](std::shared_ptr<StatusBarPresenting> statusBar,
                                            std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter) {
        return makePermissionFlow(std::move(statusBar), std::move(alertPresenter));
    };
    environment.showAbout = [this] {
        if (statusBarController_) statusBarController_->aboutTapped();
    };
    return environment;
}

void DesktopCompanion::registerLaunchAtLogin() const {
    const auto executable = std::filesystem::read_symlink("/proc/self/exe");
    LaunchAtLoginRegistration(applicationId_.toStdString(), bundle_.displayName(), executable, bundle_.directory())
        .registerAndLog();
}

std::shared_ptr<StatusBarPresenting> DesktopCompanion::makeStatusBar(AppDelegate::StatusBarActions actions) {
    StatusBarController::Handlers handlers;
    handlers.showAbout = [this] {
        if (!aboutWindow_) aboutWindow_ = std::make_unique<AboutWindowController>(bundle_);
        aboutWindow_->show();
    };
    handlers.openWebApp = [webAppLauncher = webAppLauncher_] { webAppLauncher->launch(/*reloadStart=*/true); };
    handlers.checkForUpdates = actions.checkForUpdates;
    handlers.quit = actions.quit;
    statusBarController_ = std::make_shared<StatusBarController>(bundle_.directory() / "Resources", handlers);
    if (trayWatcher_.hasAnswered()) statusBarController_->setTrayAvailable(trayWatcher_.isAvailable());
    trayWatcher_.onAvailabilityChanged = [weak = std::weak_ptr(statusBarController_)](bool available) {
        if (auto controller = weak.lock()) controller->setTrayAvailable(available);
    };
    return std::static_pointer_cast<StatusBarPresenting>(statusBarController_);
}

std::shared_ptr<PermissionFlowControlling> DesktopCompanion::makePermissionFlow(
    std::shared_ptr<StatusBarPresenting> statusBar, std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter) {
    DesktopPermissionFlow::Parts parts;
    parts.runtime = runtime_;
    parts.statusBar = std::move(statusBar);
    parts.alertPresenter = std::move(alertPresenter);
    parts.application = activation_;
    parts.webAppLauncher = webAppLauncher_;
    parts.relauncher = relauncher_;
    parts.bundle = bundle_;
    parts.mainQueue = mainQueue_;
    return DesktopPermissionFlow::make(std::move(parts));
}

void DesktopCompanion::connectOutsideRequests() {
    shell_->onWillTerminate = [this] { delegate_->applicationWillTerminate(); };
    // A request's activation token lets the desktop raise the web shell it
    // starts (Wayland); it goes to that launch only.
    singleInstance_.onActivate = [this](const QString& token) {
        delegate_->applicationShouldHandleReopen(checkedToken(token));
    };
    singleInstance_.onActivateAction = [this](const QString& action, const QString& token) {
        // Any client of the session bus may call: its text stays out of the log.
        if (!delegate_->activateAction(action.toStdString(), checkedToken(token))) {
            logLine("MacCompanionMenuBarApp: ignored an unknown desktop action");
        }
    };
    terminationSignals_.onSignal = [this](int) { shell_->terminate(); };
}

void DesktopCompanion::finishLaunching() {
    delegate_->applicationDidFinishLaunching();
    trayWatcher_.refresh();
    if (commandLine_.desktopAction) delegate_->activateAction(*commandLine_.desktopAction);
}

int DesktopCompanion::run() {
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, [this] { finishLaunching(); });
    QApplication::exec();

    delegate_->applicationWillTerminate();
    runtime_->waitUntilIdle();
    logLine("MacCompanionMenuBarApp: stopped");
    return 0;
}

// The companion's desktop identity: the desktop entry's name, its
// StartupWMClass, the X11 WM_CLASS class (Qt takes the application name)
// and the Wayland app id are all the application id, and every window
// shows the logo, so taskbars show Kestova and not a stranger.
void presentAs(const QString& applicationId, const Bundle& bundle) {
    QApplication::setApplicationName(applicationId);
    QApplication::setApplicationDisplayName(QString::fromStdString(bundle.displayName()));
    QGuiApplication::setDesktopFileName(applicationId);
    QApplication::setWindowIcon(logoImage(bundle));
}

// A second launch hands its request to the running companion; the exit status.
int handOverToRunningInstance(DesktopSingleInstance& singleInstance, const CommandLine& commandLine) {
    const auto token = environmentValue("XDG_ACTIVATION_TOKEN");
    const bool forwarded = commandLine.desktopAction
                               ? singleInstance.forwardAction(QString::fromStdString(*commandLine.desktopAction), token)
                               : singleInstance.forwardActivate(token);
    if (forwarded) {
        logLine(forwardedRequestLine(commandLine.desktopAction));
        return 0;
    }
    // Without a bus the single-instance lock has said why already.
    if (QDBusConnection::sessionBus().isConnected()) {
        logLine("MacCompanionMenuBarApp: Kestova is already running but did not answer");
    }
    return 1;
}

}  // namespace

int runDesktopCompanion(int argc, char** argv, const CommandLine& commandLine) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const Bundle bundle(commandLine.bundleDirectory.value_or(Bundle::defaultDirectory()));
    const auto applicationId = QString::fromStdString(applicationIdentifier(bundle));
    presentAs(applicationId, bundle);

    if (commandLine.relaunchedFrom && !DetachedProcess::waitForExit(*commandLine.relaunchedFrom, kRelaunchHandOverLimit)) {
        logLine("MacCompanionMenuBarApp: the instance being replaced (pid " + std::to_string(*commandLine.relaunchedFrom) +
                ") is still running");
    }
    DesktopSingleInstance singleInstance(applicationId, QDBusConnection::sessionBus());
    if (singleInstance.claim() == DesktopSingleInstance::Role::secondary) {
        return handOverToRunningInstance(singleInstance, commandLine);
    }
    DesktopCompanion companion(commandLine, bundle, applicationId, singleInstance);
    return companion.run();
}

}  // namespace kestova
