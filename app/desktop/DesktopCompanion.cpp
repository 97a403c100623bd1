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

std::string displayName(const Bundle& bundle) {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        auto value = bundle.infoValue(key);
        if (value && value->is_string() && !value->get<std::string>().empty()) return value->get<std::string>();
    }
    return "Kestova";
}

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

}  // namespace

int runDesktopCompanion(int argc, char** argv, const CommandLine& commandLine) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const auto bundleDirectory = commandLine.bundleDirectory.value_or(Bundle::defaultDirectory());
    const Bundle bundle(bundleDirectory);
    const auto applicationId = QString::fromStdString(applicationIdentifier(bundle));
    // One identity for the desktop: the desktop entry's name, its
    // StartupWMClass, the X11 WM_CLASS class (Qt takes the application name)
    // and the Wayland app id are all the application id, and every window
    // shows the logo, so taskbars show Kestova and not a stranger.
    QApplication::setApplicationName(applicationId);
    QApplication::setApplicationDisplayName(QString::fromStdString(displayName(bundle)));
    QGuiApplication::setDesktopFileName(applicationId);
    QApplication::setWindowIcon(logoImage(bundle));

    if (commandLine.relaunchedFrom && !DetachedProcess::waitForExit(*commandLine.relaunchedFrom, kRelaunchHandOverLimit)) {
        logLine("MacCompanionMenuBarApp: the instance being replaced (pid " + std::to_string(*commandLine.relaunchedFrom) +
                ") is still running");
    }
    DesktopSingleInstance singleInstance(applicationId, QDBusConnection::sessionBus());
    if (singleInstance.claim() == DesktopSingleInstance::Role::secondary) {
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

    auto mainQueue = std::make_shared<QtMainTaskQueue>("main");
    CompanionRuntime::Options runtimeOptions;
    runtimeOptions.bundleDirectory = bundleDirectory;
    runtimeOptions.mainQueue = mainQueue;
    auto runtime = CompanionRuntime::create(std::move(runtimeOptions), SystemScheduler::shared());
    auto updater = SoftwareUpdater::create(SoftwareUpdaterSettings::fromBundle(bundle),
                                           std::make_shared<CurlUpdateFeedFetcher>(), mainQueue,
                                           SystemScheduler::shared());
    auto shell = std::make_shared<QtApplicationShell>();
    updater->onOutcome = [weakShell = std::weak_ptr(shell)](const UpdateCheckOutcome& outcome) {
        if (auto strong = weakShell.lock()) strong->presentUpdateOutcome(outcome);
    };
    auto webShellAlerts = std::make_shared<DelegateWebShellAlerts>();
    std::shared_ptr<WebAppLaunching> webAppLauncher = std::make_shared<ElectronWebShellLauncher>(
        bundle, webShellAlerts, ElectronWebShellLauncher::Settings{.mainQueue = mainQueue});
    AboutWindowController aboutWindow(bundle);
    StatusNotifierHostWatcher trayWatcher(QDBusConnection::sessionBus());
    std::shared_ptr<StatusBarController> statusBarController;
    std::shared_ptr<AppDelegate> delegate;

    AppDelegate::Environment environment;
    environment.runtime = runtime;
    environment.updater = updater;
    environment.application = shell;
    environment.webAppLauncher = webAppLauncher;
    auto relauncher = LiveAppRelauncher::forThisProcess(
        mainQueue,
        [weakShell = std::weak_ptr(shell)] {
            if (auto strong = weakShell.lock()) strong->terminate();
        },
        SystemScheduler::shared());
    environment.migrateLegacyBundle = [&] {
        return CompanionAppRelauncher::migrateLegacyBundleIfNeeded(bundle, *relauncher);
    };
    environment.registerLaunchAtLogin = [&] {
        const auto executable = std::filesystem::read_symlink("/proc/self/exe");
        LaunchAtLoginRegistration(applicationId.toStdString(), displayName(bundle), executable, bundleDirectory)
            .registerAndLog();
    };
    environment.makeStatusBar = [&](AppDelegate::StatusBarActions actions) {
        StatusBarController::Handlers handlers;
        handlers.showAbout = [&] { aboutWindow.show(); };
        handlers.openWebApp = [webAppLauncher] { webAppLauncher->launch(/*reloadStart=*/true); };
        handlers.checkForUpdates = actions.checkForUpdates;
        handlers.quit = actions.quit;
        statusBarController = std::make_shared<StatusBarController>(bundle.directory() / "Resources", handlers);
        if (trayWatcher.hasAnswered()) statusBarController->setTrayAvailable(trayWatcher.isAvailable());
        trayWatcher.onAvailabilityChanged = [weak = std::weak_ptr(statusBarController)](bool available) {
            if (auto controller = weak.lock()) controller->setTrayAvailable(available);
        };
        return std::static_pointer_cast<StatusBarPresenting>(statusBarController);
    };
    auto activation = std::make_shared<QtApplicationActivation>();
    environment.makePermissionFlow = [&](std::shared_ptr<StatusBarPresenting> statusBar,
                                         std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter) {
        DesktopPermissionFlow::Parts parts;
        parts.runtime = runtime;
        parts.statusBar = std::move(statusBar);
        parts.alertPresenter = std::move(alertPresenter);
        parts.application = activation;
        parts.webAppLauncher = webAppLauncher;
        parts.relauncher = relauncher;
        parts.bundle = bundle;
        parts.mainQueue = mainQueue;
        return DesktopPermissionFlow::make(std::move(parts));
    };
    environment.showAbout = [&] {
        if (statusBarController) statusBarController->aboutTapped();
    };
    delegate = AppDelegate::create(std::move(environment));
    webShellAlerts->delegate = delegate;

    shell->onWillTerminate = [&] { delegate->applicationWillTerminate(); };
    // A request's activation token lets the desktop raise the web shell it
    // starts (Wayland); it goes to that launch only.
    singleInstance.onActivate = [&](const QString& token) { delegate->applicationShouldHandleReopen(checkedToken(token)); };
    singleInstance.onActivateAction = [&](const QString& action, const QString& token) {
        // Any client of the session bus may call: its text stays out of the log.
        if (!delegate->activateAction(action.toStdString(), checkedToken(token))) {
            logLine("MacCompanionMenuBarApp: ignored an unknown desktop action");
        }
    };
    TerminationSignalNotifier terminationSignals;
    terminationSignals.onSignal = [&](int) { shell->terminate(); };

    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, [&] {
        delegate->applicationDidFinishLaunching();
        trayWatcher.refresh();
        if (commandLine.desktopAction) delegate->activateAction(*commandLine.desktopAction);
    });
    QApplication::exec();

    delegate->applicationWillTerminate();
    runtime->waitUntilIdle();
    logLine("MacCompanionMenuBarApp: stopped");
    return 0;
}

}  // namespace kestova
