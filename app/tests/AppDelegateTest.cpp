/*
 * Checks the order in which AppDelegate drives its collaborators while launching, reopening,
 * running desktop actions and quitting. Fakes stand in for the runtime, status bar, permission
 * flow, application and web app launcher, and each appends a text entry to one shared journal that
 * the tests compare as a whole, so an extra, missing or misplaced call fails the test.
 * DelegateFixture wires them into an environment and keeps what the delegate hands to its
 * factories, so a test can press a menu item or change a permission. The last test builds its own
 * environment on a virtual main queue because it needs a real updater.
 */
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "core/Log.h"
#include "core/VirtualScheduler.h"

using namespace kestova;

namespace {

// Every collaborator writes what it was asked into one journal, so the tests
// can assert the order across them.
using Journal = std::vector<std::string>;

class FakeRuntime final : public RuntimeControlling {
public:
    explicit FakeRuntime(Journal& journal) : journal_(journal) {}
    void start(bool interactiveTrust) override {
        journal_.push_back(std::string("runtime.start(") + (interactiveTrust ? "true" : "false") + ")");
    }
    void stop() override { journal_.push_back("runtime.stop"); }

private:
    // Held by reference, so the journal has to outlive each fake that writes to it.
    Journal& journal_;
};

class FakeStatusBar final : public StatusBarPresenting {
public:
    explicit FakeStatusBar(Journal& journal) : journal_(journal) {}
    void install() override { journal_.push_back("statusBar.install"); }
    void update(bool permissionsReady, bool isRecording) override {
        // Both flags are spelled out in the entry: ready but not recording reads
        // "statusBar.update(true,false)".
        journal_.push_back(std::string("statusBar.update(") + (permissionsReady ? "true" : "false") + "," +
                           (isRecording ? "true" : "false") + ")");
    }
    void showMicrophoneWarning(MicrophoneWarning warning) override {
        journal_.push_back("statusBar.showMicrophoneWarning(" + std::string(toString(warning)) + ")");
    }

private:
    Journal& journal_;
};

class FakeFlow final : public PermissionFlowControlling {
public:
    explicit FakeFlow(Journal& journal) : journal_(journal) {}
    void start() override { journal_.push_back("flow.start"); }
    void stop() override { journal_.push_back("flow.stop"); }
    bool hasMissingPermission() const override { return missingPermission; }

    // Read each time the delegate asks, so a test can flip it between two reopens.
    bool missingPermission = false;

private:
    Journal& journal_;
};

class FakeApplication final : public ApplicationControlling {
public:
    explicit FakeApplication(Journal& journal) : journal_(journal) {}
    void activate() override { journal_.push_back("app.activate"); }
    void terminate() override { journal_.push_back("app.terminate"); }
    void showWarning(const std::string& text, const std::string& informativeText) override {
        journal_.push_back("app.warning(" + text + "|" + informativeText + ")");
    }

private:
    Journal& journal_;
};

class FakeWebAppLauncher final : public WebAppLaunching {
public:
    explicit FakeWebAppLauncher(Journal& journal) : journal_(journal) {}
    void launch(bool reloadStart, const std::optional<std::string>& activationToken) override {
        // The token appears only when there is one: launch(false, nullopt) gives
        // "web.launch(false)", launch(true, "abc") gives "web.launch(true, abc)".
        journal_.push_back(std::string("web.launch(") + (reloadStart ? "true" : "false") +
                           (activationToken ? ", " + *activationToken : std::string()) + ")");
    }
    void terminateAll() override { journal_.push_back("web.terminateAll"); }

private:
    Journal& journal_;
};

// An AppDelegate on fakes, with the objects and callbacks it exchanges kept for the tests. The
// environment's closures capture this, so a fixture must stay where it was constructed while its
// delegate is in use.
struct DelegateFixture {
    // Declared first and therefore destroyed last: the fakes below refer to it until they are
    // gone.
    Journal journal;
    // Read when the migration runs and not when the fixture is built, so a test sets it after
    // construction and before launching.
    bool migrationRelaunches = false;
    std::shared_ptr<FakeStatusBar> statusBar;
    AppDelegate::StatusBarActions statusBarActions;
    // Kept weak like the pointer the factory receives; a strong copy here would keep the delegate
    // alive and defeat the expiry check in the launch test.
    std::weak_ptr<PermissionFlowAlertPresenting> flowAlertPresenter;
    // Shares ownership with nothing else in the fixture, so resetting it should destroy the
    // delegate.
    std::shared_ptr<AppDelegate> delegate;
    // Null until launching reaches makePermissionFlow, as statusBar is until makeStatusBar; a test
    // must finish launching before it uses either.
    std::shared_ptr<FakeFlow> flow;

    DelegateFixture() {
        AppDelegate::Environment environment;
        environment.runtime = std::make_shared<FakeRuntime>(journal);
        environment.application = std::make_shared<FakeApplication>(journal);
        environment.webAppLauncher = std::make_shared<FakeWebAppLauncher>(journal);
        environment.migrateLegacyBundle = [this] {
            journal.push_back("migration");
            return migrationRelaunches;
        };
        environment.registerLaunchAtLogin = [this] { journal.push_back("launchAtLogin"); };
        environment.makeStatusBar = [this](AppDelegate::StatusBarActions actions) {
            journal.push_back("statusBar.create");
            // Keeps the menu callbacks so that a test can invoke them as a click would.
            statusBarActions = std::move(actions);
            statusBar = std::make_shared<FakeStatusBar>(journal);
            return statusBar;
        };
        environment.makePermissionFlow = [this](std::shared_ptr<StatusBarPresenting> presenter,
                                                std::weak_ptr<PermissionFlowAlertPresenting> alert) {
            // The flow must present through the same status bar that was just created, which also
            // requires the status bar to be made first.
            EXPECT_EQ(presenter, statusBar);
            flowAlertPresenter = alert;
            journal.push_back("flow.create");
            flow = std::make_shared<FakeFlow>(journal);
            return flow;
        };
        environment.showAbout = [this] { journal.push_back("about.show"); };
        environment.reopenStatusWindow = [this] { journal.push_back("statusWindow.reopen"); };
        delegate = AppDelegate::create(std::move(environment));
    }
};

}  // namespace

TEST(AppDelegateTest, LaunchingBuildsTheLongLivedObjectsInOrder) {
    DelegateFixture fixture;
    EXPECT_TRUE(fixture.journal.empty()) << "construction starts nothing but the updater";
    fixture.delegate->applicationDidFinishLaunching();
    // The fake flow only records its start and never starts the runtime itself, so no
    // "runtime.start" entry is expected.
    EXPECT_EQ(fixture.journal,
              (Journal{"migration", "launchAtLogin", "statusBar.create", "flow.create", "flow.start"}));
    EXPECT_EQ(fixture.flowAlertPresenter.lock(), fixture.delegate) << "the flow's alert presenter is the delegate";

    // The flow holds the delegate only weakly.
    std::weak_ptr<AppDelegate> weak = fixture.delegate;
    // The fixture still holds the flow, the status bar and the menu callbacks at this point, so
    // expiry shows that none of them owns the delegate.
    fixture.delegate.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(AppDelegateTest, ABundleRenamedByTheMigrationBuildsNothingElse) {
    DelegateFixture fixture;
    // Makes the migration step return true, which must stop launching before launch at login is
    // registered or a status bar is created.
    fixture.migrationRelaunches = true;
    fixture.delegate->applicationDidFinishLaunching();
    EXPECT_EQ(fixture.journal, Journal{"migration"});
    EXPECT_FALSE(fixture.delegate->hasFinishedLaunching());
}

TEST(AppDelegateTest, ReopenBringsUpTheWebAppOnlyOnceLaunchingHasFinished) {
    DelegateFixture fixture;
    EXPECT_TRUE(fixture.delegate->applicationShouldHandleReopen());
    // Before launching has finished a reopen still returns true, but it only activates the
    // application; the status window and the web app stay untouched.
    EXPECT_EQ(fixture.journal, Journal{"app.activate"});

    fixture.delegate->applicationDidFinishLaunching();
    // Drops the launch entries, so that the comparison below covers the second reopen alone.
    fixture.journal.clear();
    EXPECT_TRUE(fixture.delegate->applicationShouldHandleReopen());
    EXPECT_EQ(fixture.journal, (Journal{"app.activate", "statusWindow.reopen", "web.launch(false)"}));
}

// The web app could not reach the companion while a permission is missing:
// a reopen shows what is missing instead.
TEST(AppDelegateTest, ReopenWhileAPermissionIsMissingShowsThePermissionsWindowInstead) {
    DelegateFixture fixture;
    CapturedLog log;
    fixture.delegate->applicationDidFinishLaunching();
    // The status bar exists only after launching, so the handler is set here. The delegate shows
    // the permissions through this callback, which makes its place in the journal visible.
    fixture.statusBar->onSettingsPermissionsTapped = [&] { fixture.journal.push_back("permissions.show"); };
    fixture.flow->missingPermission = true;
    fixture.journal.clear();
    // A token is passed to show that it does not bring up the web app: the expected journal holds
    // no launch entry.
    EXPECT_TRUE(fixture.delegate->applicationShouldHandleReopen("token"));
    EXPECT_EQ(fixture.journal, (Journal{"app.activate", "statusWindow.reopen", "permissions.show"}));
    EXPECT_TRUE(log.contains(
        "MacCompanionMenuBarApp: reopened while a permission is missing; showing the permissions window"));

    // The same delegate asks the flow again on each reopen, so granting the permission is enough
    // to get the web app back.
    fixture.flow->missingPermission = false;
    fixture.journal.clear();
    fixture.delegate->applicationShouldHandleReopen();
    EXPECT_EQ(fixture.journal, (Journal{"app.activate", "statusWindow.reopen", "web.launch(false)"}));
}

TEST(AppDelegateTest, QuittingEndsTheWebShellsThenStopsTheFlowOnce) {
    DelegateFixture fixture;
    fixture.delegate->applicationDidFinishLaunching();
    fixture.journal.clear();
    // Quit only asks the application to terminate. The fake application does not call back, so the
    // test delivers applicationWillTerminate itself.
    fixture.statusBarActions.quit();
    EXPECT_EQ(fixture.journal, Journal{"app.terminate"});
    fixture.delegate->applicationWillTerminate();
    // The second call must add nothing: the web shells are ended and the flow is stopped once
    // each.
    fixture.delegate->applicationWillTerminate();
    EXPECT_EQ(fixture.journal, (Journal{"app.terminate", "web.terminateAll", "flow.stop"}));

    // Nothing comes up again while terminating.
    fixture.journal.clear();
    fixture.delegate->applicationShouldHandleReopen();
    EXPECT_EQ(fixture.journal, Journal{"app.activate"});
}

TEST(AppDelegateTest, TerminatingBeforeLaunchFinishedOnlyEndsTheWebShells) {
    DelegateFixture fixture;
    fixture.delegate->applicationWillTerminate();
    // Launching after termination does nothing at all; not even the migration runs. There was no
    // flow yet, so no "flow.stop" appears either.
    fixture.delegate->applicationDidFinishLaunching();
    EXPECT_EQ(fixture.journal, Journal{"web.terminateAll"});
}

TEST(AppDelegateTest, StartFailuresAndWebShellFailuresAreModalWarnings) {
    DelegateFixture fixture;
    fixture.delegate->presentStartupFailure("Kestova could not bind 127.0.0.1:17778.");
    fixture.delegate->presentWebShellAlert("Kestova could not open the app", "The web shell is missing.");
    // Each warning is preceded by an activation. A start failure gets a fixed title with the
    // reason as informative text, while a web shell alert passes both of its texts through
    // unchanged.
    EXPECT_EQ(fixture.journal,
              (Journal{"app.activate", "app.warning(Kestova could not finish starting.|Kestova could not bind 127.0.0.1:17778.)",
                       "app.activate", "app.warning(Kestova could not open the app|The web shell is missing.)"}));
}

TEST(AppDelegateTest, DesktopActionsReachTheirCommands) {
    DelegateFixture fixture;
    CapturedLog log;
    // Before launching finished only Quit acts.
    EXPECT_TRUE(fixture.delegate->activateAction("about"));
    EXPECT_TRUE(log.contains("MacCompanionMenuBarApp: ignoring the \"about\" action: launching has not finished"));
    EXPECT_TRUE(fixture.journal.empty());

    fixture.delegate->applicationDidFinishLaunching();
    int permissionsTapped = 0;
    // Counted outside the journal, which is why the "permissions" case below lists only the
    // activation.
    fixture.statusBar->onSettingsPermissionsTapped = [&] { ++permissionsTapped; };
    fixture.journal.clear();
    struct Case {
        const char* action;
        Journal journal;
    };
    // "open" launches with reloadStart true, whereas a reopen passes false. "quit" is the one
    // action here that does not activate the application first.
    const std::vector<Case> cases = {
        {"about", {"app.activate", "about.show"}},
        {"permissions", {"app.activate"}},
        {"open", {"app.activate", "web.launch(true)"}},
        {"quit", {"app.terminate"}},
    };
    for (const auto& c : cases) {
        fixture.journal.clear();
        EXPECT_TRUE(fixture.delegate->activateAction(c.action));
        EXPECT_EQ(fixture.journal, c.journal) << c.action;
    }
    EXPECT_EQ(permissionsTapped, 1);
    // An unknown action is refused with false.
    EXPECT_FALSE(fixture.delegate->activateAction("format-disk"));
}

TEST(AppDelegateTest, CheckForUpdatesActivatesAndAsksTheUpdater) {
    VirtualScheduler scheduler;
    auto mainQueue = scheduler.makeSerialQueue("main");
    Journal journal;
    SoftwareUpdaterSettings settings;
    settings.currentVersion = "0.1.0";  // no feed: updates come from the package manager
    // The updater gets the same queue and scheduler that the test drives, so its outcome arrives
    // during runUntilIdle().
    auto updater = SoftwareUpdater::create(settings, nullptr, mainQueue, scheduler);
    std::vector<UpdateCheckOutcome> presented;
    updater->onOutcome = [&](const UpdateCheckOutcome& outcome) { presented.push_back(outcome); };

    AppDelegate::StatusBarActions actions;
    AppDelegate::Environment environment;
    environment.runtime = std::make_shared<FakeRuntime>(journal);
    environment.updater = updater;
    environment.application = std::make_shared<FakeApplication>(journal);
    environment.makeStatusBar = [&](AppDelegate::StatusBarActions given) {
        // Filled while launching runs, so checkForUpdates may only be called after
        // applicationDidFinishLaunching().
        actions = std::move(given);
        return std::make_shared<FakeStatusBar>(journal);
    };
    environment.makePermissionFlow = [&](auto, auto) { return std::make_shared<FakeFlow>(journal); };
    // The delegate and the updater live on the main queue, as in the app.
    std::shared_ptr<AppDelegate> delegate;
    // Queued here and run by runUntilIdle(), so the locals captured by reference, environment
    // among them, must stay alive until then.
    mainQueue->async([&] {
        delegate = AppDelegate::create(std::move(environment));
        delegate->applicationDidFinishLaunching();
        // Removes whatever launching recorded; what remains comes from the update check.
        journal.clear();
        actions.checkForUpdates();
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(journal, Journal{"app.activate"});
    ASSERT_EQ(presented.size(), 1u);
    // Without a feed the check still reports an outcome, exactly one, instead of ending silently.
    EXPECT_EQ(presented[0].kind, UpdateCheckOutcome::Kind::noFeed);
}
