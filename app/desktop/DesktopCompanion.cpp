#include "app/desktop/DesktopCompanion.h"

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <iostream>
#include <cstdlib>
#include <thread>

#include "app/AppDelegate.h"
#include "app/ApplicationIdentity.h"
#include "app/CompanionAppRelauncher.h"
#include "app/CompanionNotificationFlow.h"
#include "app/CompanionRuntime.h"
#include "app/HeadlessHandOver.h"
#include "app/desktop/DesktopPermissionFlow.h"
#include "app/LaunchAtLoginRegistration.h"
#include "app/desktop/QtApplicationShell.h"
#include "core/Log.h"
#include "menubar/AboutWindowController.h"
#include "menubar/DeferredStatusWindow.h"
#include "menubar/StatusBarController.h"
#include "menubar/StatusWindowController.h"
#include "menubar/StatusWindowFlow.h"
#include "platform/ActivationToken.h"
#include "platform/BurstMemoryRelease.h"
#include "platform/Bundle.h"
#include "platform/DetachedProcess.h"
#include "platform/qt/DBusDesktopNotifier.h"
#include "platform/qt/DesktopSingleInstance.h"
#include "platform/qt/QtApplicationActivation.h"
#include "platform/qt/QtMainTaskQueue.h"
#include "platform/qt/StatusNotifierHostWatcher.h"
#include "platform/qt/TerminationSignalNotifier.h"
#include "ui/NamedImage.h"
#include "ui/QuitShortcut.h"
#include "updater/CurlUpdateFeedFetcher.h"
#include "updater/SoftwareUpdater.h"
#include "webshell/ElectronWebShellLauncher.h"

namespace kestova {

namespace {

// How long a relaunched instance lets the one it replaces end before it
// competes for the single-instance name.
constexpr std::chrono::seconds kRelaunchHandOverLimit{10};
// Start-up's passing allocations (configuration, the first permission
// refresh, the servers' set-up) are over by then; what they freed goes back
// to the system rather than idling in the heap all day.
constexpr std::chrono::seconds kStartUpSettleTime{3};

// The web shell launcher exists before the delegate that shows its
// failures: this hands them on once the delegate is there.
class DelegateWebShellAlerts final : public WebShellAlertPresenting {
public:
    std::weak_ptr<AppDelegate> delegate;
    void presentWebShellAlert(const std::string& title, const std::string& message) override {
        if (auto strong = delegate.lock()) strong->presentWebShellAlert(title, message);
    }
};

// What a second launch tells the user, on the terminal it was started from,
// that it asked of the running companion. A reply to the user, not a line of
// the companion's log, so it carries no component prefix.
std::string forwardedRequestReply(const std::optional<std::string>& action) {
    if (!action) return "Kestova is already running; asked it to reopen";
    if (*action == "quit") return "asked the running Kestova to quit";
    if (*action == "open") return "asked the running Kestova to open the web app";
    if (*action == "permissions") return "asked the running Kestova to show its permissions";
    if (*action == "about") return "asked the running Kestova to show About Kestova";
    return "asked the running Kestova to run the \"" + *action + "\" action";
}

void replyOnTerminal(const std::string& line) { std::cerr << line << std::endl; }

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
    // Requests of later launches (over the session bus) and SIGINT/SIGTERM/SIGHUP.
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
    // The desktop's notifications: microphone warnings, and the recording
    // where no tray shows it.
    const std::shared_ptr<CompanionNotificationFlow> notifications_;
    // Built the first time it shows.
    std::unique_ptr<AboutWindowController> aboutWindow_;
    StatusNotifierHostWatcher trayWatcher_;
    const std::shared_ptr<LiveAppRelauncher> relauncher_;
    const std::shared_ptr<QtApplicationActivation> activation_;
    std::shared_ptr<StatusBarController> statusBarController_;
    std::shared_ptr<DeferredStatusWindow> statusWindow_;
    std::shared_ptr<StatusWindowFlow> statusFlow_;
    std::shared_ptr<AppDelegate> delegate_;
    TerminationSignalNotifier terminationSignals_;
    // Ctrl+Q in every window, as the tray menu shows it.
    QuitShortcut quitShortcut_{[this] { shell_->terminate(); }};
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
          bundle, webShellAlerts_,
          ElectronWebShellLauncher::Settings{.mainQueue = mainQueue_, .windowClass = applicationId.toStdString()})),
      notifications_(CompanionNotificationFlow::create(
          mainQueue_,
          std::make_shared<DBusDesktopNotifier>(
              QDBusConnection::sessionBus(),
              DBusDesktopNotifier::Identity{QString::fromStdString(bundle.displayName()), applicationId, applicationId}),
          [webAppLauncher = webAppLauncher_] { webAppLauncher->launch(/*reloadStart=*/true); })),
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
    environment.reopenStatusWindow = [this] {
        if (statusFlow_) statusFlow_->reopen();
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
    // Where no tray exists, the status window takes the tray's place; it is
    // built when it first shows.
    statusWindow_ = std::make_shared<DeferredStatusWindow>(
        [bundle = bundle_] { return std::make_shared<StatusWindowController>(bundle); });
    statusFlow_ = StatusWindowFlow::create(
        statusBarController_, statusWindow_,
        {handlers.showAbout, handlers.openWebApp, handlers.checkForUpdates, handlers.quit}, mainQueue_);
    if (trayWatcher_.hasAnswered()) {
        statusBarController_->setTrayAvailable(trayWatcher_.isAvailable());
        statusFlow_->setTrayAvailable(trayWatcher_.isAvailable());
        notifications_->setTrayAvailable(trayWatcher_.isAvailable());
    }
    trayWatcher_.onAvailabilityChanged = [weakTray = std::weak_ptr(statusBarController_),
                                          weakFlow = std::weak_ptr(statusFlow_),
                                          notifications = notifications_](bool available) {
        if (auto controller = weakTray.lock()) controller->setTrayAvailable(available);
        if (auto flow = weakFlow.lock()) flow->setTrayAvailable(available);
        notifications->setTrayAvailable(available);
    };
    return std::static_pointer_cast<StatusBarPresenting>(statusFlow_);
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
    parts.onMicrophoneWarningChanged = [notifications = notifications_](MicrophoneWarning warning) {
        notifications->setMicrophoneWarning(warning);
    };
    parts.onRecordingStateChanged = [notifications = notifications_](bool isRecording) {
        notifications->setRecording(isRecording);
    };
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
        return delegate_->activateAction(action.toStdString(), checkedToken(token));
    };
    singleInstance_.summariseUnknownActions(mainQueue_);
    terminationSignals_.onSignal = [this](int) { shell_->terminate(); };
}

void DesktopCompanion::finishLaunching() {
    delegate_->applicationDidFinishLaunching();
    trayWatcher_.refresh();
    if (commandLine_.desktopAction) delegate_->activateAction(*commandLine_.desktopAction);
    QTimer::singleShot(kStartUpSettleTime, [] { releaseFreedMemory(); });
}

int DesktopCompanion::run() {
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, [this] { finishLaunching(); });
    QApplication::exec();

    delegate_->applicationWillTerminate();
    notifications_->withdrawAll();
    runtime_->waitUntilIdle();
    logLine("MacCompanionMenuBarApp: stopped");
    return 0;
}

// The companion's desktop identity: the desktop entry's name, its
// StartupWMClass, the X11 WM_CLASS class and the Wayland app id are all the
// application id, and every window shows the logo, so taskbars show Kestova
// and not a stranger. Panels title the tray item by the application name,
// though, which must then be the product's: X11's class is taken from the
// application name once, when the first window is made, so a first window
// is made (and dropped) under the id before the name becomes the product's.
// Wayland's app id comes from the desktop file name alone.
void presentAs(const QString& applicationId, const Bundle& bundle) {
    QApplication::setApplicationName(applicationId);
    QApplication::setApplicationDisplayName(QString::fromStdString(bundle.displayName()));
    QGuiApplication::setDesktopFileName(applicationId);
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        QWindow classProbe;
        classProbe.create();
    }
    // Set once the probe is gone: a window made with the icon draws the SVG
    // at every size a window manager might want, on as many of Qt's pool
    // threads as there are cores, for a probe that is never shown. Each real
    // window draws it when it is made.
    QApplication::setWindowIcon(logoImage(bundle));
    QApplication::setApplicationName(QString::fromStdString(bundle.displayName()));
}

// A second launch hands its request to the running companion; the exit status.
int handOverToRunningInstance(DesktopSingleInstance& singleInstance, const CommandLine& commandLine) {
    const auto token = environmentValue("XDG_ACTIVATION_TOKEN");
    const bool forwarded = commandLine.desktopAction
                               ? singleInstance.forwardAction(QString::fromStdString(*commandLine.desktopAction), token)
                               : singleInstance.forwardActivate(token);
    if (forwarded) {
        replyOnTerminal(forwardedRequestReply(commandLine.desktopAction));
        return 0;
    }
    // Without a bus the single-instance lock has said why already.
    if (QDBusConnection::sessionBus().isConnected()) {
        replyOnTerminal("Kestova is already running but did not answer");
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
