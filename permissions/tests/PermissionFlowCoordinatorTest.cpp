/*
 * Drives a permission flow through fakes on virtual time. A test sets what the fake services will
 * answer, then taps the fake window, sends a focus event or lets the fake runtime report
 * something, runs the queues, and reads the fakes' counters and the coordinator's snapshot.
 * Running until idle does the work that is due but does not move the clock; delays pass only with
 * advanceBy(), which is why limits can be checked to the millisecond. The coordinator keeps the
 * fakes it was built with, so a test that replaces one has to build a new coordinator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/VirtualScheduler.h"
#include "permissions/PermissionFlowCoordinator.h"
#include "permissions/PermissionSnapshotBuilder.h"
#include "permissions/tests/PermissionFlowFakes.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace kestova::testing;
using namespace std::chrono_literals;

namespace {

constexpr int micAuthorized = MicrophoneAuthorizationStatus::authorized;
constexpr int micNotDetermined = MicrophoneAuthorizationStatus::notDetermined;
constexpr int micDenied = MicrophoneAuthorizationStatus::denied;

class PermissionFlowCoordinatorTest : public ::testing::Test {
protected:
    // Members are initialized before this body runs, so the fakes declared further down exist
    // already. The coordinator is only built, not started: a test can still change the fakes'
    // answers or build another one first.
    PermissionFlowCoordinatorTest() { makeCoordinator(); }

    // Whatever a test did, no question reached a service on the main queue.
    void TearDown() override {
        // No test replaces these three fakes, so the counts cover every coordinator a test built,
        // including those of earlier rounds in a loop.
        EXPECT_EQ(microphone->askedOnMainQueue, 0);
        EXPECT_EQ(systemAudio->askedOnMainQueue, 0);
        EXPECT_EQ(secure->askedOnMainQueue, 0);
    }

    // Reads the fixture's fakes as they are at this call and replaces the previous coordinator.
    // Swapping a fake afterwards does not reach the coordinator made here.
    void makeCoordinator(std::function<bool(std::uint16_t)> isPortHeld = nullptr) {
        PermissionFlowCoordinator::Collaborators c;
        c.isPortHeld = std::move(isPortHeld);
        c.runtime = runtime;
        c.microphoneService = microphone;
        c.systemAudioService = systemAudio;
        c.secureConnectionService = secure;
        c.settingsOpener = settings;
        c.popupController = popup;
        c.statusBarPresenter = statusBar;
        c.snapshotBuilder = std::make_shared<PermissionSnapshotBuilder>(Bundle(bundle.path()));
        c.alertPresenter = alerts;
        c.application = application;
        c.appRelauncher = relauncher;
        c.webAppLauncher = webApp;
        // The relaunch tests expect exactly this path from the relauncher.
        c.bundleDirectory = bundle.path();
        c.mainQueue = mainQueue;
        c.checkQueue = checkQueue;
        coordinator = PermissionFlowCoordinator::create(std::move(c));
    }

    void makeCoordinatorWithPortCheck(std::function<bool(std::uint16_t)> isPortHeld) {
        makeCoordinator(std::move(isPortHeld));
    }

    // Starts the flow and lets its queued refreshes finish. Tests that need those refreshes still
    // pending call coordinator->start() directly.
    void start() {
        coordinator->start();
        scheduler.runUntilIdle();
    }
    // A focus-in makes the flow refresh twice in the ordinary case. A test that must see the state
    // after a single refresh needs another trigger, such as a secure-local failure report.
    void activate() {
        application->becomeActive(*mainQueue);
        scheduler.runUntilIdle();
    }
    void deactivate() {
        application->resignActive(*mainQueue);
        scheduler.runUntilIdle();
    }
    // Sets the services' answers only; the flow learns of them at its next refresh.
    void grantEverything() {
        microphone->status = micAuthorized;
        systemAudio->state = SystemAudioAuthorizationState::granted;
        secure->granted = true;
    }
    // Reads the flow's own snapshot, which can differ from what the window was given while a
    // button's work runs or a connection notice is up. It needs a first refresh to have been
    // applied, since before that there are no rows to dereference.
    PermissionRowState row(PermissionKind kind) { return *coordinator->permissionSnapshot().row(kind); }
    // Launch with the microphone never asked for, window shown by itself.
    void startWithMicrophoneMissing() {
        microphone->status = micNotDetermined;
        start();
        // A failed ASSERT in a helper ends the helper, not the test that called it.
        ASSERT_EQ(popup->showCount, 1);
    }
    // Launch with everything granted: onboarding completes without a window.
    void startAllGranted() {
        // Grants nothing itself: it relies on the fakes granting everything by default, so a test
        // that took something away has to give it back first.
        start();
        ASSERT_EQ(coordinator->onboardingState(), PermissionOnboardingState::runtimeStartRequested);
        ASSERT_EQ(runtime->startCount, 1);
    }

    // Declared first because the queues come from it, and so destroyed last. The coordinator
    // stands at the end and goes first, while the fakes and queues it works with still exist.
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> mainQueue = scheduler.makeSerialQueue("main");
    // The test thread plays the GUI thread: calls from the test body run on
    // the main queue, as click handlers do.
    TaskQueue::ThreadBinding guiThread{*mainQueue};
    // Where the services' questions are asked, on the same virtual time.
    std::shared_ptr<TaskQueue> checkQueue = scheduler.makeSerialQueue("checks");
    TemporaryDirectory bundle;
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>(mainQueue);
    std::shared_ptr<FakeMicrophoneService> microphone = std::make_shared<FakeMicrophoneService>(mainQueue);
    std::shared_ptr<FakeSystemAudioService> systemAudio = std::make_shared<FakeSystemAudioService>(mainQueue);
    std::shared_ptr<FakeSecureConnectionService> secure = std::make_shared<FakeSecureConnectionService>(mainQueue);
    std::shared_ptr<FakeSettingsOpener> settings = std::make_shared<FakeSettingsOpener>();
    std::shared_ptr<FakePopup> popup = std::make_shared<FakePopup>();
    std::shared_ptr<FakeStatusBar> statusBar = std::make_shared<FakeStatusBar>();
    std::shared_ptr<FakeAlertPresenter> alerts = std::make_shared<FakeAlertPresenter>();
    std::shared_ptr<FakeApplication> application = std::make_shared<FakeApplication>();
    std::shared_ptr<FakeRelauncher> relauncher = std::make_shared<FakeRelauncher>();
    std::shared_ptr<FakeWebAppLauncher> webApp = std::make_shared<FakeWebAppLauncher>();
    std::shared_ptr<PermissionFlowCoordinator> coordinator;
};

}  // namespace

// Launch

TEST_F(PermissionFlowCoordinatorTest, EverythingGrantedAtLaunchOpensTheWebAppAndStartsTheRuntimeWithoutAWindow) {
    start();
    EXPECT_EQ(popup->showCount, 0);
    EXPECT_EQ(webApp->launches, std::vector<bool>{true});
    EXPECT_EQ(runtime->startCount, 1);
    // No user is at a window during this launch, so the runtime is started with interactive trust
    // off.
    EXPECT_EQ(runtime->lastInteractiveTrust, false);
    EXPECT_EQ(runtime->stopCount, 0);
    EXPECT_EQ(statusBar->installCount, 1);
    EXPECT_EQ(statusBar->ready, true);
    EXPECT_EQ(statusBar->recording, false);
    // The window is given the snapshot even though it was never shown, so a later show has the
    // current rows at once.
    EXPECT_EQ(popup->latest, coordinator->permissionSnapshot());
    EXPECT_EQ(popup->latest.rows.size(), 3u);

    // A second start changes nothing; neither do later refreshes.
    coordinator->start();
    activate();
    EXPECT_EQ(statusBar->installCount, 1);
    EXPECT_EQ(runtime->startCount, 1);
    EXPECT_EQ(webApp->launches.size(), 1u);
}

// The counterpart of the granted launch: one missing row is enough to hold back both the runtime
// and the web app, and to bring up the window.
TEST_F(PermissionFlowCoordinatorTest, SomethingMissingAtLaunchShowsTheWindowOnceAndWaits) {
    secure->granted = false;
    start();
    EXPECT_EQ(popup->showCount, 1);
    EXPECT_TRUE(popup->visible);
    EXPECT_EQ(runtime->stopCount, 1);  // the first refresh stops a runtime that never ran
    EXPECT_EQ(runtime->startCount, 0);
    EXPECT_TRUE(webApp->launches.empty());
    EXPECT_EQ(statusBar->ready, false);
    EXPECT_EQ(row(PermissionKind::secureConnection).buttonTitle, "Enable Secure Connection");

    // Only the first refresh of start() may show the window by itself.
    activate();
    EXPECT_EQ(popup->showCount, 1);
}

// Opening the web app belongs to the startup window: it happens when that window is dismissed with
// everything granted. Closing the window while something is missing gives it up, so the last case
// ends with one runtime start but no web app launch.
TEST_F(PermissionFlowCoordinatorTest, ContinueAndCloseInTheStartupWindow) {
    struct Case {
        const char* name;
        bool grantBeforeDismissing;
        bool useClose;
        bool dismissTwice;  // close while missing first, then Continue once granted
        bool expectHidden;
        int expectRuntimeStarts;
        std::size_t expectWebAppLaunches;
    };
    const Case cases[] = {
        {"continue once granted", true, false, false, true, 1, 1},
        {"close once granted", true, true, false, true, 1, 1},
        {"continue while missing", false, false, false, false, 0, 0},
        {"close while missing, then continue once granted", true, true, true, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes bring the counters back to zero for each case. The microphone fake is shared
        // by all rounds, so its status is set back to undecided by hand.
        runtime = std::make_shared<FakeRuntime>(mainQueue);
        popup = std::make_shared<FakePopup>();
        webApp = std::make_shared<FakeWebAppLauncher>();
        microphone->status = micNotDetermined;
        makeCoordinator();
        start();
        ASSERT_TRUE(popup->visible);
        if (c.dismissTwice) {
            // Close hides the window even while a permission is missing; Continue, as in the third
            // case, leaves it up.
            popup->pressClose();
            EXPECT_FALSE(popup->visible);
        }
        if (c.grantBeforeDismissing) {
            microphone->status = micAuthorized;
            activate();
            EXPECT_EQ(runtime->startCount, 0) << "granting alone does not complete onboarding";
        }
        // The last case has useClose set as well, but its Close was pressed above, so its second
        // dismissal has to be Continue. The second case has only useClose and goes to the other
        // branch.
        if (c.dismissTwice || !c.useClose) {
            popup->pressContinue();
        } else {
            popup->pressClose();
        }
        scheduler.runUntilIdle();
        EXPECT_EQ(!popup->visible, c.expectHidden);
        EXPECT_EQ(runtime->startCount, c.expectRuntimeStarts);
        EXPECT_EQ(webApp->launches.size(), c.expectWebAppLaunches);
        if (c.expectWebAppLaunches) {
            EXPECT_EQ(webApp->launches.front(), true);
        }
        // Dismissing the window again never opens the web app a second time.
        popup->pressContinue();
        popup->pressClose();
        EXPECT_EQ(webApp->launches.size(), c.expectWebAppLaunches);
        EXPECT_EQ(runtime->startCount, c.expectRuntimeStarts);
    }
}

// The onboarding state through the launch, the window, the runtime's reports
// and stop().
TEST_F(PermissionFlowCoordinatorTest, TheOnboardingStateFollowsTheLaunchTheWindowAndTheRuntime) {
    using State = PermissionOnboardingState;
    // What a step does is in the switch below; each pair in a case's list names a step and the
    // state expected once the queues have run dry after it.
    enum class Step { grantAll, loseMicrophone, pressContinue, pressClose, chooseMenu, failStart, failSecureStart, stop };
    struct Case {
        const char* name;
        bool microphoneMissingAtLaunch;
        State afterLaunch;
        std::vector<std::pair<Step, State>> steps;
        std::size_t expectWebAppLaunches;
        int expectRuntimeStarts;
    };
    // In the lost-permission case the first start comes at launch. Losing the microphone makes the
    // state incomplete, and granting it again or opening the window does not change that; only the
    // Close with everything granted asks for the second start. In the retry case grantAll changes
    // no answer and serves only as the focus-in that refreshes.
    const Case cases[] = {
        {"granted at launch", false, State::runtimeStartRequested, {}, 1, 1},
        {"startup window, Continue once granted",
         true,
         State::startupWindowShown,
         {{Step::grantAll, State::startupWindowShown}, {Step::pressContinue, State::runtimeStartRequested}},
         1,
         1},
        {"startup window closed while missing",
         true,
         State::startupWindowShown,
         {{Step::pressClose, State::incomplete},
          {Step::grantAll, State::incomplete},
          {Step::pressContinue, State::runtimeStartRequested}},
         0,
         1},
        {"Continue while missing", true, State::startupWindowShown, {{Step::pressContinue, State::startupWindowShown}}, 0, 0},
        {"a permission lost and granted again",
         false,
         State::runtimeStartRequested,
         {{Step::loseMicrophone, State::incomplete},
          {Step::grantAll, State::incomplete},
          {Step::chooseMenu, State::incomplete},
          {Step::pressClose, State::runtimeStartRequested}},
         1,
         2},
        {"a failed start is retried at the next refresh",
         false,
         State::runtimeStartRequested,
         {{Step::failStart, State::completed}, {Step::grantAll, State::runtimeStartRequested}},
         1,
         2},
        {"a failed secure connection becomes its row again",
         false,
         State::runtimeStartRequested,
         {{Step::failSecureStart, State::incomplete}},
         1,
         1},
        {"Continue after stop starts nothing",
         true,
         State::startupWindowShown,
         {{Step::grantAll, State::startupWindowShown}, {Step::stop, State::stopped}, {Step::pressContinue, State::stopped}},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeRuntime>(mainQueue);
        popup = std::make_shared<FakePopup>();
        webApp = std::make_shared<FakeWebAppLauncher>();
        // An earlier case may have left the microphone denied or the secure connection missing in
        // the shared fakes, so all is granted first and the microphone taken away afterwards where
        // the case wants it.
        grantEverything();
        if (c.microphoneMissingAtLaunch) microphone->status = micNotDetermined;
        makeCoordinator();
        EXPECT_EQ(coordinator->onboardingState(), State::notStarted);
        start();
        EXPECT_EQ(coordinator->onboardingState(), c.afterLaunch);
        for (const auto& [step, expected] : c.steps) {
            switch (step) {
                case Step::grantAll:
                    grantEverything();
                    activate();
                    break;
                case Step::loseMicrophone:
                    microphone->status = micDenied;
                    activate();
                    break;
                case Step::pressContinue: popup->pressContinue(); break;
                case Step::pressClose: popup->pressClose(); break;
                case Step::chooseMenu: statusBar->choosePermissionsMenuItem(); break;
                case Step::failStart:
                    // A failure of this kind leaves onboarding completed, so the next refresh that
                    // finds everything granted may ask for a start without the user.
                    runtime->reportStartupFailure({RuntimeStartFailure::Kind::other, "Kestova could not start."});
                    break;
                case Step::failSecureStart:
                    // Set before the report, so the refresh that the report causes already finds
                    // the secure connection missing and the state goes back to incomplete.
                    secure->granted = false;
                    runtime->reportStartupFailure(
                        {RuntimeStartFailure::Kind::secureLocalConnection, "Kestova could not load its local private key."});
                    break;
                case Step::stop: coordinator->stop(); break;
            }
            scheduler.runUntilIdle();
            EXPECT_EQ(coordinator->onboardingState(), expected) << "after step " << static_cast<int>(step);
        }
        EXPECT_EQ(webApp->launches.size(), c.expectWebAppLaunches);
        EXPECT_EQ(runtime->startCount, c.expectRuntimeStarts);
    }
}

// Buttons

TEST_F(PermissionFlowCoordinatorTest, ButtonsOnGrantedOrMismatchedRowsDoNothing) {
    // Whether a tap does something depends on the row's action: a granted row without a warning
    // has none, and a disabled row refuses until its outcome is known. The checks look for
    // requests and opened settings, since a tap that is ignored leaves no other trace.
    startAllGranted();
    for (auto kind : allPermissionKinds) popup->tap(kind);
    scheduler.runUntilIdle();
    EXPECT_EQ(microphone->pendingRequests(), 0u);
    EXPECT_EQ(systemAudio->pendingRequests(), 0u);
    EXPECT_EQ(secure->pendingRequests(), 0u);
    EXPECT_EQ(settings->microphoneOpens + settings->systemAudioOpens, 0);

    // A disabled "Resolving Permissions..." row does nothing either.
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    popup->tap(PermissionKind::systemAudio);  // granted row still shown: nothing
    activate();                               // two refreshes: the loss shows
    ASSERT_EQ(row(PermissionKind::systemAudio).actionKind, PermissionActionKind::request);
    popup->tap(PermissionKind::systemAudio);
    // The empty answer starts the fallback. Virtual time then stands still, so its probe stays
    // ahead and the row stays disabled for the tap that follows.
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    ASSERT_EQ(row(PermissionKind::systemAudio).actionKind, PermissionActionKind::disabled);
    popup->tap(PermissionKind::systemAudio);
    EXPECT_EQ(systemAudio->pendingRequests(), 0u);
}

// The same button has two jobs: with the status undecided it asks for access, and once the answer
// is a denial it can only lead to the settings, without another request.
TEST_F(PermissionFlowCoordinatorTest, MicrophoneButtons) {
    startWithMicrophoneMissing();
    popup->tap(PermissionKind::microphone);
    ASSERT_EQ(microphone->pendingRequests(), 1u);
    // Hidden by hand, so that the window being visible afterwards can only come from the answer.
    popup->hide();
    microphone->answerRequest(micDenied);
    scheduler.runUntilIdle();
    EXPECT_TRUE(popup->visible);  // shown again with the answer
    EXPECT_EQ(row(PermissionKind::microphone).buttonTitle, "Open Settings");

    popup->tap(PermissionKind::microphone);
    EXPECT_EQ(settings->microphoneOpens, 1);
    EXPECT_EQ(microphone->pendingRequests(), 0u);
}

// The setup's success grants the row through a refresh but does not count as the user's
// confirmation, so the runtime waits for Continue.
TEST_F(PermissionFlowCoordinatorTest, SecureConnectionButtonRunsTheSetupAndRefreshes) {
    secure->granted = false;
    start();
    popup->tap(PermissionKind::secureConnection);
    // The flag is set by the tap itself, before the setup has given any result.
    EXPECT_TRUE(coordinator->flowState().didAttemptSecureConnectionPrompt);
    ASSERT_EQ(secure->pendingRequests(), 1u);
    secure->finishSetup(true);
    scheduler.runUntilIdle();
    EXPECT_TRUE(row(PermissionKind::secureConnection).isGranted);
    EXPECT_TRUE(coordinator->flowState().hasSeenSecureConnectionGranted);
    EXPECT_EQ(runtime->startCount, 0);  // still waits for Continue
    popup->pressContinue();
    EXPECT_EQ(runtime->startCount, 1);
}

// The preflight stays unknown after the user has answered, so the answer is kept as an override;
// without it the row would go back to offering the request.
TEST_F(PermissionFlowCoordinatorTest, SystemAudioRequestAnswersOverrideAnUnknownPreflight) {
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    start();
    ASSERT_EQ(row(PermissionKind::systemAudio).buttonTitle, "Enable System Audio");
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(SystemAudioAuthorizationState::denied);
    // Read after the answer was given but before the queues run, so the difference counts just the
    // show that the answer causes.
    const int shows = popup->showCount;
    scheduler.runUntilIdle();
    EXPECT_EQ(popup->showCount, shows + 1);
    EXPECT_EQ(row(PermissionKind::systemAudio).buttonTitle, "Open Settings");

    // "Open Settings" forgets the override and waits for the return.
    popup->tap(PermissionKind::systemAudio);
    EXPECT_EQ(settings->systemAudioOpens, 1);
    // A denial kept beyond this point would go on hiding an unknown preflight after the user may
    // have changed the setting.
    EXPECT_FALSE(coordinator->flowState().systemAudioPromptResultOverride);
    EXPECT_TRUE(relauncher->relaunches.empty());

    // The user granted it in the settings: coming back relaunches, since the
    // grant applies to a new process only.
    systemAudio->state = SystemAudioAuthorizationState::granted;
    // This activation is handled as the return from the settings: the flow refreshes, finds
    // everything granted and relaunches. That uses up the waiting state, which is why the
    // activation after it is an ordinary one.
    activate();
    EXPECT_EQ(relauncher->relaunches, std::vector<std::filesystem::path>{bundle.path()});
    activate();  // an ordinary activation afterwards does not relaunch again
    EXPECT_EQ(relauncher->relaunches.size(), 1u);
}

// A preflight that already says denied leads straight to the settings, with no request before it.
// On the way back the refresh finds the row still missing, and a relaunch would gain nothing.
TEST_F(PermissionFlowCoordinatorTest, ReturningFromSettingsWithSomethingStillMissingDoesNotRelaunch) {
    systemAudio->state = SystemAudioAuthorizationState::denied;
    start();
    popup->tap(PermissionKind::systemAudio);
    EXPECT_EQ(settings->systemAudioOpens, 1);
    activate();
    EXPECT_TRUE(relauncher->relaunches.empty());
}

// The fallback prompt: no request function, a short capture, then a probe.

TEST_F(PermissionFlowCoordinatorTest, FallbackPromptThenPositiveProbeRelaunchesAfterThreeSeconds) {
    // The times add up from the empty answer: the probe comes at 500 ms and the relaunch 3000 ms
    // after the probe, 3.5 s in all. Each limit is checked 1 ms before and right on it.
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    start();
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    EXPECT_EQ(row(PermissionKind::systemAudio).buttonTitle, "Resolving Permissions...");
    EXPECT_TRUE(popup->visible);

    scheduler.advanceBy(499ms);
    EXPECT_EQ(systemAudio->probeCount, 0);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(systemAudio->probeCount, 1);
    // The positive probe does not turn the row granted. It keeps resolving because the outcome is
    // left to the relaunched process.
    EXPECT_EQ(row(PermissionKind::systemAudio).buttonTitle, "Resolving Permissions...");

    scheduler.advanceBy(2999ms);
    EXPECT_TRUE(relauncher->relaunches.empty());
    scheduler.advanceBy(1ms);
    EXPECT_EQ(relauncher->relaunches, std::vector<std::filesystem::path>{bundle.path()});
}

// A negative probe counts as a denial. The row then leads to the settings instead of offering the
// request again, which the unknown preflight alone would do.
TEST_F(PermissionFlowCoordinatorTest, FallbackPromptThenNegativeProbeShowsOpenSettings) {
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    systemAudio->probeGranted = false;
    start();
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    // Hidden before the probe, so the visible window below shows that the probe's result brings it
    // back.
    popup->hide();
    scheduler.advanceBy(500ms);
    EXPECT_EQ(systemAudio->probeCount, 1);
    EXPECT_EQ(coordinator->flowState().systemAudioPromptResultOverride, SystemAudioAuthorizationState::denied);
    EXPECT_EQ(row(PermissionKind::systemAudio).buttonTitle, "Open Settings");
    EXPECT_TRUE(popup->visible);
    // Well beyond the 3 s after which a positive probe would have relaunched.
    scheduler.advanceBy(10s);
    EXPECT_TRUE(relauncher->relaunches.empty());
}

// The delay runs out while the application has no focus and the flow has seen no focus loss. The
// user may still be busy with a prompt, so the probe is left to the next activation instead of
// running at 500 ms.
TEST_F(PermissionFlowCoordinatorTest, FallbackProbeWaitsForTheUserWhileTheApplicationIsInactive) {
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    start();
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    application->active = false;  // focus elsewhere, with no resign event seen by the flow
    scheduler.advanceBy(1s);
    EXPECT_EQ(systemAudio->probeCount, 0);
    activate();
    EXPECT_EQ(systemAudio->probeCount, 1);
    // The 3 s count from the probe at the activation, not from the answer a second earlier.
    scheduler.advanceBy(3s);
    EXPECT_EQ(relauncher->relaunches.size(), 1u);
}

// Here the flow does see the focus go, which it takes as the prompt having appeared. The probe
// then runs when its 500 ms are over, without waiting for the focus to return.
TEST_F(PermissionFlowCoordinatorTest, FallbackProbeProceedsWhenTheApplicationLostFocusMeanwhile) {
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    start();
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    deactivate();  // the consent prompt took the focus
    scheduler.advanceBy(500ms);
    EXPECT_EQ(systemAudio->probeCount, 1);
}

// The first activation probes at once and makes a relaunch due 3 s later. The second empty answer
// moves the flow back to waiting for a probe, which cancels that relaunch; the second probe, at
// 100 ms, sets a new one for 3.1 s. Without the cancelling there would be two relaunches within
// the 10 s.
TEST_F(PermissionFlowCoordinatorTest, RepeatedPositiveProbesRelaunchOnce) {
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    start();
    popup->tap(PermissionKind::systemAudio);
    popup->tap(PermissionKind::systemAudio);  // a double click: two requests
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    activate();  // probe one, relaunch scheduled
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    scheduler.advanceBy(100ms);
    activate();  // probe two
    EXPECT_EQ(systemAudio->probeCount, 2);
    scheduler.advanceBy(10s);
    EXPECT_EQ(relauncher->relaunches.size(), 1u);
}

// Walks one flow through its system-audio states in three stretches: a fallback without access, a
// trip to the settings, and a fallback with access. Each stretch starts from the state and the
// button that the one before it left.
TEST_F(PermissionFlowCoordinatorTest, TheSystemAudioStateFollowsTheSettingsAndTheFallback) {
    using State = SystemAudioFlowState;
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    systemAudio->probeGranted = false;
    start();
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::idle);

    // A fallback prompt whose probe finds no access.
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::awaitingFallbackProbe);
    EXPECT_TRUE(coordinator->flowState().isResolvingSystemAudioFallback);
    deactivate();
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::awaitingFallbackProbeAfterFocusLoss);
    // The flow may be read on the main queue only, while the probe runs on the check queue. The
    // look is therefore posted from inside the probe; it gets into the main queue ahead of the
    // probe's own result and so sees the state before that result is applied.
    std::optional<State> whileProbing;
    systemAudio->duringNextProbe = [&] {
        mainQueue->async([&] { whileProbing = coordinator->systemAudioFlowState(); });
    };
    scheduler.advanceBy(500ms);
    EXPECT_EQ(whileProbing, State::probingFallback);
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::idle);
    EXPECT_FALSE(coordinator->flowState().isResolvingSystemAudioFallback);
    ASSERT_EQ(row(PermissionKind::systemAudio).buttonTitle, "Open Settings");

    // To the settings and back.
    popup->tap(PermissionKind::systemAudio);
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::awaitingReturnFromSettings);
    activate();
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::idle);
    // Opening the settings dropped the denial that came from the probe, so the unknown preflight
    // decides again and the row offers the request.
    ASSERT_EQ(row(PermissionKind::systemAudio).buttonTitle, "Enable System Audio");

    // A fallback prompt whose probe finds access: the relaunch is due.
    systemAudio->probeGranted = true;
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    scheduler.advanceBy(500ms);
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::fallbackRelaunchDue);
    // The row's resolving flag covers the time until the relaunch as well, not only the probe.
    EXPECT_TRUE(coordinator->flowState().isResolvingSystemAudioFallback);
    scheduler.advanceBy(3s);
    EXPECT_EQ(relauncher->relaunches.size(), 1u);

    coordinator->stop();
    EXPECT_EQ(coordinator->systemAudioFlowState(), State::idle);
}

// A double click asks twice; the second answer may come while the first
// prompt's probe still runs. Whatever came later decides.
TEST_F(PermissionFlowCoordinatorTest, AProbeOvertakenByALaterAnswerIsIgnored) {
    // The probe's result is used only while the flow is still in the probing state it was started
    // from. An answer that arrives meanwhile moves the flow on, and the result then finds another
    // state and is dropped.
    struct Case {
        const char* name;
        std::optional<SystemAudioAuthorizationState> laterAnswer;  // nullopt: another fallback prompt
        bool staleProbeGranted;
        SystemAudioFlowState expectState;
        const char* expectTitle;  // nullptr: granted, no button
        std::size_t expectRelaunches;
        int expectProbes;
    };
    // In each case the stale probe says the opposite of the later answer or would relaunch too
    // early. In the third, the second prompt arrives at 0.5 s, its own probe runs at 1 s and the
    // relaunch follows at 4 s, whereas the first probe's word would have relaunched at 3.5 s.
    const Case cases[] = {
        {"denied meanwhile", SystemAudioAuthorizationState::denied, true, SystemAudioFlowState::idle, "Open Settings",
         0, 1},
        {"granted meanwhile", SystemAudioAuthorizationState::granted, false, SystemAudioFlowState::idle, nullptr, 0, 1},
        {"another fallback prompt meanwhile", std::nullopt, true, SystemAudioFlowState::fallbackRelaunchDue,
         resolvingPermissionsTitle, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<FakeRuntime>(mainQueue);
        popup = std::make_shared<FakePopup>();
        // The relauncher and the system-audio fake are shared by the rounds, so their records are
        // cleared here; the runtime and the window are new.
        relauncher->relaunches.clear();
        systemAudio->state = SystemAudioAuthorizationState::unknown;
        systemAudio->probeCount = 0;
        systemAudio->probeGranted = c.staleProbeGranted;
        makeCoordinator();
        start();
        popup->tap(PermissionKind::systemAudio);
        // The second tap still makes a request, although the window's row reads as resolving by
        // now. Its answer is held back until the first probe is running.
        popup->tap(PermissionKind::systemAudio);
        systemAudio->answerRequest(std::nullopt);
        scheduler.runUntilIdle();
        // The answer is copied into the hook, which runs later, on the check queue, in the middle
        // of the first probe.
        systemAudio->duringNextProbe = [this, answer = c.laterAnswer] { systemAudio->answerRequest(answer); };
        scheduler.advanceBy(500ms);  // the first probe; the second answer arrives meanwhile
        scheduler.advanceBy(3s);     // a relaunch on the first probe's word would be due now
        EXPECT_TRUE(relauncher->relaunches.empty());
        // By now 13.5 s have passed since the first answer, enough for a second probe and its
        // relaunch at 4 s.
        scheduler.advanceBy(10s);
        EXPECT_EQ(coordinator->systemAudioFlowState(), c.expectState);
        EXPECT_EQ(row(PermissionKind::systemAudio).buttonTitle,
                  c.expectTitle ? std::optional<std::string>(c.expectTitle) : std::nullopt);
        EXPECT_EQ(relauncher->relaunches.size(), c.expectRelaunches);
        EXPECT_EQ(systemAudio->probeCount, c.expectProbes);
    }
}

// Both rounds reach a positive probe with the relaunch still 3 s away, then end the flow in one of
// two ways. Everything after that, a late failure report, a focus-in and 10 s, must leave no
// relaunch, start or alert behind.
TEST_F(PermissionFlowCoordinatorTest, StopCancelsAPendingRelaunchAndReleasedCoordinatorDoesNothing) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "stopped");
        relauncher->relaunches.clear();
        runtime = std::make_shared<FakeRuntime>(mainQueue);
        systemAudio->state = SystemAudioAuthorizationState::unknown;
        makeCoordinator();
        start();
        popup->tap(PermissionKind::systemAudio);
        systemAudio->answerRequest(std::nullopt);
        scheduler.runUntilIdle();
        scheduler.advanceBy(500ms);
        ASSERT_EQ(systemAudio->probeCount > 0, true);
        if (release) {
            // Drops the fixture's reference. Tasks and callbacks that are still waiting must
            // neither keep the flow alive nor touch it afterwards.
            coordinator.reset();
        } else {
            coordinator->stop();
            // A stopped flow is still alive, so it has to take itself off the application's
            // observers; otherwise the focus-in below would still reach it.
            EXPECT_TRUE(application->observers.empty());
        }
        runtime->reportStartupFailure({RuntimeStartFailure::Kind::other, "Kestova could not start."});
        activate();
        scheduler.advanceBy(10s);
        EXPECT_TRUE(relauncher->relaunches.empty());
        EXPECT_EQ(runtime->startCount, 0);
        EXPECT_TRUE(alerts->messages.empty());
        systemAudio->probeCount = 0;
    }
}

// Uses coordinator->start() and not the fixture's start(), because the latter would run the queued
// work that has to be overtaken by stop().
TEST_F(PermissionFlowCoordinatorTest, StopStopsTheRuntimeAndWorkAlreadyPostedDoesNotRestartIt) {
    coordinator->start();  // the second refresh and the startup completion are still queued
    coordinator->stop();
    scheduler.runUntilIdle();
    EXPECT_EQ(runtime->startCount, 0);
    EXPECT_EQ(runtime->stopCount, 1);
    // Stopping is final: a stopped flow ignores a further start().
    coordinator->start();  // not started again
    scheduler.runUntilIdle();
    EXPECT_EQ(runtime->startCount, 0);
}

// Losing and regaining permissions

TEST_F(PermissionFlowCoordinatorTest, LosingAPermissionStopsTheRuntimeWithoutShowingTheWindow) {
    // Losing a permission while running takes effect at once, but regaining it does not. The user
    // has to confirm in the window again, so that the runtime does not come back behind the user's
    // back.
    startAllGranted();
    microphone->status = micDenied;
    activate();
    EXPECT_EQ(runtime->stopCount, 1);
    EXPECT_EQ(coordinator->onboardingState(), PermissionOnboardingState::incomplete);
    EXPECT_EQ(popup->showCount, 0);
    EXPECT_EQ(statusBar->ready, false);

    // Granted again: the runtime waits for the user to confirm in the window
    // opened from the menu.
    microphone->status = micAuthorized;
    activate();
    EXPECT_EQ(runtime->startCount, 1);
    statusBar->choosePermissionsMenuItem();
    scheduler.runUntilIdle();
    EXPECT_EQ(popup->showCount, 1);
    popup->pressClose();
    // Close with everything granted confirms just as Continue does, and the start happens within
    // the click, with no queue to run first.
    EXPECT_EQ(runtime->startCount, 2);
    EXPECT_EQ(webApp->launches.size(), 1u);  // the startup launch happened already
}

// A single snapshot without system audio right after a granted one keeps its granted row; the
// second in a row is believed. The test avoids activate(), whose two refreshes would pass through
// the ignored miss and the believed one in one go.
TEST_F(PermissionFlowCoordinatorTest, SystemAudioMissingOnceIsIgnoredTwiceShows) {
    startAllGranted();
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    // A secure-local report refreshes exactly once.
    runtime->reportSecureLocalFailure("connection reset");
    scheduler.runUntilIdle();
    EXPECT_TRUE(row(PermissionKind::systemAudio).isGranted);
    EXPECT_TRUE(coordinator->permissionSnapshot().allGranted());
    EXPECT_EQ(runtime->stopCount, 0);
    // The ignored miss leaves everything granted, so this report's refresh restarts the runtime:
    // one start at launch and one now.
    EXPECT_EQ(runtime->startCount, 2);  // restarted after the secure-local failure

    runtime->reportSecureLocalFailure("connection reset");
    scheduler.runUntilIdle();
    EXPECT_FALSE(row(PermissionKind::systemAudio).isGranted);
    EXPECT_EQ(runtime->stopCount, 1);

    // Back to granted resets the count: one miss is ignored again.
    systemAudio->state = SystemAudioAuthorizationState::granted;
    // This refresh sees access again and sets the count of misses back to zero, so the next miss
    // is the first of a new series.
    runtime->reportSecureLocalFailure("x");
    scheduler.runUntilIdle();
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    runtime->reportSecureLocalFailure("x");
    scheduler.runUntilIdle();
    EXPECT_TRUE(row(PermissionKind::systemAudio).isGranted);
}

// The revocation ends the recording state on its own: the runtime never reports the recording as
// over, yet the flow and the tray must both drop it.
TEST_F(PermissionFlowCoordinatorTest, PermissionsRevokedDuringARecording) {
    startAllGranted();
    runtime->reportRecordingState(true);
    scheduler.runUntilIdle();
    EXPECT_EQ(statusBar->recording, true);
    EXPECT_TRUE(coordinator->isRecordingActive());

    // The service's answer changes along with the report, so a refresh that asks again agrees with
    // it.
    microphone->status = micDenied;
    runtime->reportPermissionsRevoked(CompanionPermissionsRevoked{true, false});
    scheduler.runUntilIdle();
    EXPECT_EQ(runtime->stopCount, 1);
    EXPECT_FALSE(coordinator->isRecordingActive());
    EXPECT_EQ(statusBar->ready, false);
    EXPECT_EQ(statusBar->recording, false);
    EXPECT_EQ(popup->showCount, 0);
}

// Runtime failures

TEST_F(PermissionFlowCoordinatorTest, StartupFailuresOfTheSecureConnectionFoldIntoTheRows) {
    // Failures of the secure connection become that row's problem and raise no alert; other
    // failures raise the alert and leave the rows alone. The kinds alternate, so each case also
    // shows that the one before it left nothing behind.
    struct Case {
        const char* message;
        bool secureLocal;
    };
    // The runtime says what failed; the text plays no part.
    const Case cases[] = {
        {"Kestova could not load its local private key.", true},
        {"Kestova could not start the audio server.", false},
        {"Kestova local certificate permission was not granted.", true},
        {"The local connection was lost.", false},
        {"Kestova could not read its locally stored private key.", true},
    };
    // Begins with the row missing, so onboarding goes through the window and the first start comes
    // from Continue.
    secure->granted = false;
    start();
    grantEverything();
    activate();
    popup->pressContinue();
    ASSERT_EQ(runtime->startCount, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        alerts->messages.clear();
        secure->granted = false;
        // Counted before the report: a secure-connection failure must cause exactly one more
        // refresh of the window, the other kind none.
        const int updates = popup->updateCount;
        runtime->reportStartupFailure({c.secureLocal ? RuntimeStartFailure::Kind::secureLocalConnection
                                                 : RuntimeStartFailure::Kind::other,
                                   c.message});
        scheduler.runUntilIdle();
        if (c.secureLocal) {
            EXPECT_TRUE(alerts->messages.empty());
            EXPECT_EQ(popup->updateCount, updates + 1);
            EXPECT_EQ(row(PermissionKind::secureConnection).buttonTitle, "Enable Secure Connection");
        } else {
            EXPECT_EQ(alerts->messages, std::vector<std::string>{c.message});
            EXPECT_EQ(popup->updateCount, updates);
        }
        // Everything fine again: the next refresh retries the start.
        secure->granted = true;
        const int starts = runtime->startCount;
        statusBar->choosePermissionsMenuItem();
        scheduler.runUntilIdle();
        // The menu's refresh may already have retried after an ordinary failure, while a
        // secure-connection failure needs this confirmation. Either way the count below allows one
        // start, so Continue must not add another to a start that is already asked for.
        popup->pressContinue();
        EXPECT_EQ(runtime->startCount, starts + 1);
    }
}

// The test takes the fixture's reference to be the presenter's last. The failure then has nobody
// to show it, but it must still be handled so that the next refresh can retry.
TEST_F(PermissionFlowCoordinatorTest, StartupFailureAlertIsSkippedOnceThePresenterIsGone) {
    startAllGranted();
    alerts.reset();
    runtime->reportStartupFailure({RuntimeStartFailure::Kind::other, "Kestova could not start the audio server."});
    scheduler.runUntilIdle();
    activate();  // the failed start is retried at the next activation
    EXPECT_EQ(runtime->startCount, 2);
}

// A failure while running leads to a refresh, and the fresh answer decides: still ready means
// another start, no longer ready means a stop and the row asking again. The window stays closed in
// both cases.
TEST_F(PermissionFlowCoordinatorTest, SecureLocalFailureWhileRunning) {
    startAllGranted();
    CapturedLog log;
    // Still ready: the runtime starts again.
    runtime->reportSecureLocalFailure("TLS handshake failed");
    scheduler.runUntilIdle();
    EXPECT_TRUE(log.contains("MacCompanionMenuBarApp: secure local connection failed while running: TLS handshake failed"));
    // Set by the failure, although no button was tapped here.
    EXPECT_TRUE(coordinator->flowState().didAttemptSecureConnectionPrompt);
    EXPECT_EQ(runtime->startCount, 2);

    // No longer ready: the row asks again, the runtime stops, the tray says so.
    secure->granted = false;
    runtime->reportSecureLocalFailure("certificate no longer trusted");
    scheduler.runUntilIdle();
    EXPECT_EQ(row(PermissionKind::secureConnection).buttonTitle, "Enable Secure Connection");
    EXPECT_EQ(runtime->stopCount, 1);
    EXPECT_EQ(statusBar->ready, false);
    EXPECT_EQ(popup->showCount, 0);
}

// The bypass outranks the missing certificate. The helper's own checks do the rest: onboarding
// must complete and start the runtime although the service does not grant the connection.
TEST_F(PermissionFlowCoordinatorTest, InsecureLocalModeNeedsNoCertificate) {
    secure->granted = false;
    secure->bypassed = true;
    startAllGranted();
    EXPECT_TRUE(row(PermissionKind::secureConnection).isGranted);
}

TEST_F(PermissionFlowCoordinatorTest, WithoutAnApplicationObjectTheFallbackProbeRunsOnTime) {
    // With no application object there are no focus events to wait for, so the probe has to run at
    // its 500 ms. The coordinator is built again because the fixture's first one has the fake
    // application, and the test must not call activate() or deactivate(), which use it.
    application = nullptr;
    makeCoordinator();
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    start();
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(std::nullopt);
    scheduler.runUntilIdle();
    scheduler.advanceBy(500ms);
    EXPECT_EQ(systemAudio->probeCount, 1);
    scheduler.advanceBy(3s);
    EXPECT_EQ(relauncher->relaunches.size(), 1u);
}

// Asking off the main queue

TEST_F(PermissionFlowCoordinatorTest, AFocusInAppliesOneAnswerPerRefresh) {
    // Three services are asked in each refresh, but their answers are applied together: two
    // refreshes give two window updates, not six. Both refreshes find the microphone denied, yet
    // the runtime is stopped once.
    startAllGranted();
    const int updates = popup->updateCount;
    microphone->status = micDenied;
    activate();
    EXPECT_EQ(popup->updateCount, updates + 2);  // the two refreshes of a focus-in
    EXPECT_EQ(row(PermissionKind::microphone).buttonTitle, "Open Settings");
    EXPECT_EQ(runtime->stopCount, 1);
}

// Stops the flow while its first questions are still queued. The answers that come in afterwards
// must not fill the snapshot or bring up the window that the missing microphone would otherwise
// call for.
TEST_F(PermissionFlowCoordinatorTest, AnswersArrivingAfterStopAreDropped) {
    microphone->status = micNotDetermined;
    coordinator->start();
    coordinator->stop();
    scheduler.runUntilIdle();
    EXPECT_EQ(popup->updateCount, 0);
    EXPECT_EQ(popup->showCount, 0);
    EXPECT_TRUE(coordinator->permissionSnapshot().rows.empty());
}

// While a button's work runs, its row says so.

TEST_F(PermissionFlowCoordinatorTest, ARowReadsResolvingWhileItsActionRuns) {
    // The resolving text is laid over the copy that goes to the window; the flow's own snapshot
    // keeps the services' last answers. Once the work is finished and refreshed, both have to be
    // equal again.
    struct Case {
        PermissionKind kind;
        const char* titleAfter;
    };
    const Case cases[] = {
        {PermissionKind::microphone, "Open Settings"},
        {PermissionKind::systemAudio, "Open Settings"},
        {PermissionKind::secureConnection, nullptr},  // granted: no button
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.kind)));
        popup = std::make_shared<FakePopup>();
        // The services are shared by the rounds and an earlier round may have answered or granted
        // something, so all three are made missing again. With something always missing, the
        // runtime never starts here.
        microphone->status = micNotDetermined;
        systemAudio->state = SystemAudioAuthorizationState::unknown;
        secure->granted = false;
        makeCoordinator();
        start();
        const auto before = row(c.kind);
        const int updates = popup->updateCount;

        // The queues are deliberately not run after the tap, so the update checked next must have
        // been made within the click.
        popup->tap(c.kind);
        // At once, before any answer: the window shows the work in progress.
        ASSERT_EQ(popup->updateCount, updates + 1);
        const auto shown = *popup->latest.row(c.kind);
        EXPECT_EQ(shown.buttonTitle, std::string(resolvingPermissionsTitle));
        EXPECT_EQ(shown.actionKind, PermissionActionKind::disabled);
        EXPECT_FALSE(shown.isGranted);
        EXPECT_EQ(row(c.kind), before) << "the flow's own snapshot still holds the answers";
        // A refresh meanwhile (a focus-in) keeps it resolving.
        activate();
        EXPECT_EQ(popup->latest.row(c.kind)->buttonTitle, std::string(resolvingPermissionsTitle));

        switch (c.kind) {
            case PermissionKind::microphone: microphone->answerRequest(micDenied); break;
            case PermissionKind::systemAudio: systemAudio->answerRequest(SystemAudioAuthorizationState::denied); break;
            case PermissionKind::secureConnection: secure->finishSetup(true); break;
        }
        scheduler.runUntilIdle();
        const auto after = *popup->latest.row(c.kind);
        EXPECT_EQ(after, row(c.kind));
        EXPECT_EQ(after.buttonTitle, c.titleAfter ? std::optional<std::string>(c.titleAfter) : std::nullopt);
    }
}

// The row counts its open requests. Two taps make two; the first denial leaves one open, so the
// row keeps resolving, and only the second lets the denial show.
TEST_F(PermissionFlowCoordinatorTest, TwoRequestsOfOneRowResolveUntilBothAreAnswered) {
    systemAudio->state = SystemAudioAuthorizationState::unknown;
    systemAudio->probeGranted = false;
    start();
    popup->tap(PermissionKind::systemAudio);
    popup->tap(PermissionKind::systemAudio);
    systemAudio->answerRequest(SystemAudioAuthorizationState::denied);
    scheduler.runUntilIdle();
    EXPECT_EQ(popup->latest.row(PermissionKind::systemAudio)->buttonTitle, std::string(resolvingPermissionsTitle));
    systemAudio->answerRequest(SystemAudioAuthorizationState::denied);
    scheduler.runUntilIdle();
    EXPECT_EQ(popup->latest.row(PermissionKind::systemAudio)->buttonTitle, "Open Settings");
}


// Microphone warnings

TEST_F(PermissionFlowCoordinatorTest, AMutedMicrophoneFoundByARefreshReachesTheTrayAndTheMicrophoneRow) {
    // The log and the callback are in place before the launch, because the first refresh already
    // finds the mute and reports it once.
    CapturedLog log;
    std::vector<MicrophoneWarning> reported;
    coordinator->onMicrophoneWarningChanged = [&](MicrophoneWarning warning) { reported.push_back(warning); };
    microphone->warning = MicrophoneWarning::muted;
    startAllGranted();
    EXPECT_EQ(statusBar->microphoneWarnings, std::vector<MicrophoneWarning>{MicrophoneWarning::muted});
    EXPECT_EQ(reported, std::vector<MicrophoneWarning>{MicrophoneWarning::muted});
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: microphone warning: muted"), 1u);
    // The permission stays granted (nothing to onboard), while the row asks for the settings.
    EXPECT_TRUE(coordinator->permissionSnapshot().allGranted());
    const auto shown = *popup->latest.row(PermissionKind::microphone);
    EXPECT_TRUE(shown.isGranted);
    EXPECT_EQ(shown.warning, MicrophoneWarning::muted);
    EXPECT_EQ(shown.buttonTitle, std::optional<std::string>("Open Settings"));
    EXPECT_EQ(shown.actionKind, PermissionActionKind::openSettings);

    popup->onPermissionButtonTapped(PermissionKind::microphone);
    EXPECT_EQ(settings->microphoneOpens, 1);

    // Unmuted in the settings: the next refresh clears it everywhere.
    microphone->warning = MicrophoneWarning::none;
    // The focus-in refreshes twice with the same result, but a warning is passed on only when it
    // changes, so none appears once in the lists below.
    activate();
    EXPECT_EQ(statusBar->microphoneWarnings,
              (std::vector<MicrophoneWarning>{MicrophoneWarning::muted, MicrophoneWarning::none}));
    EXPECT_EQ(reported, (std::vector<MicrophoneWarning>{MicrophoneWarning::muted, MicrophoneWarning::none}));
    EXPECT_EQ(popup->latest, coordinator->permissionSnapshot());
    popup->onPermissionButtonTapped(PermissionKind::microphone);
    EXPECT_EQ(settings->microphoneOpens, 1) << "a granted row without a warning does nothing";
}

// Follows the warnings that come from the capture. Silence needs a running recording, a device
// warning does not, and neither survives the loss of the microphone permission.
TEST_F(PermissionFlowCoordinatorTest, TheCapturesMicrophoneWarningsAndSilenceOnlyWhileRecording) {
    std::vector<MicrophoneWarning> reported;
    std::vector<bool> recordings;
    coordinator->onMicrophoneWarningChanged = [&](MicrophoneWarning warning) { reported.push_back(warning); };
    coordinator->onRecordingStateChanged = [&](bool isRecording) { recordings.push_back(isRecording); };
    startAllGranted();
    runtime->reportRecordingState(true);
    // Reports what is showing already, so nothing is passed on; the first entry in the list is the
    // silence after it.
    runtime->reportMicrophoneWarning(MicrophoneWarning::none);
    runtime->reportMicrophoneWarning(MicrophoneWarning::silent);
    scheduler.runUntilIdle();
    EXPECT_EQ(coordinator->microphoneWarning(), MicrophoneWarning::silent);
    EXPECT_EQ(popup->latest.row(PermissionKind::microphone)->warning, MicrophoneWarning::silent);

    // Muted meanwhile: the stronger warning replaces the silence.
    runtime->reportMicrophoneWarning(MicrophoneWarning::muted);
    scheduler.runUntilIdle();
    // The recording ends: the silence goes with it, a device warning stays.
    runtime->reportMicrophoneWarning(MicrophoneWarning::silent);
    runtime->reportRecordingState(false);
    scheduler.runUntilIdle();
    EXPECT_EQ(coordinator->microphoneWarning(), MicrophoneWarning::none);
    runtime->reportMicrophoneWarning(MicrophoneWarning::noMicrophone);
    scheduler.runUntilIdle();
    EXPECT_EQ(reported, (std::vector<MicrophoneWarning>{MicrophoneWarning::silent, MicrophoneWarning::muted,
                                                        MicrophoneWarning::silent, MicrophoneWarning::none,
                                                        MicrophoneWarning::noMicrophone}));
    // The tray and the outside callback must hear the same changes in the same order.
    EXPECT_EQ(statusBar->microphoneWarnings, reported);
    EXPECT_EQ(recordings, (std::vector<bool>{true, false}));

    // Without the microphone permission there is no microphone to warn of.
    microphone->status = micDenied;
    activate();
    EXPECT_EQ(coordinator->microphoneWarning(), MicrophoneWarning::none);
    EXPECT_EQ(statusBar->microphoneWarnings.back(), MicrophoneWarning::none);
    EXPECT_EQ(popup->latest.row(PermissionKind::microphone)->warning, MicrophoneWarning::none);
}

// The watch reports by itself, without a refresh. From its first word on it alone decides the
// device warning among the two, because a refresh's answer may have been on its way for longer.
TEST_F(PermissionFlowCoordinatorTest, TheMicrophoneWatchShowsAMuteOrAMissingMicrophoneWithoutARefresh) {
    startAllGranted();
    // The launch sets up one watch, however many refreshes it makes.
    EXPECT_EQ(microphone->watchCount, 1);
    microphone->reportDeviceWarning(MicrophoneWarning::noMicrophone);
    scheduler.runUntilIdle();
    EXPECT_EQ(statusBar->microphoneWarnings, std::vector<MicrophoneWarning>{MicrophoneWarning::noMicrophone});
    EXPECT_EQ(popup->latest.row(PermissionKind::microphone)->warning, MicrophoneWarning::noMicrophone);
    microphone->reportDeviceWarning(MicrophoneWarning::none);
    scheduler.runUntilIdle();
    EXPECT_EQ(statusBar->microphoneWarnings,
              (std::vector<MicrophoneWarning>{MicrophoneWarning::noMicrophone, MicrophoneWarning::none}));

    // A refresh's answer may be older than the watch's last word: it no
    // longer decides the device warning.
    microphone->warning = MicrophoneWarning::muted;
    activate();
    EXPECT_EQ(coordinator->microphoneWarning(), MicrophoneWarning::none);

    // After stop nothing more is shown.
    coordinator->stop();
    microphone->reportDeviceWarning(MicrophoneWarning::muted);
    scheduler.runUntilIdle();
    // The two entries from before the stop; the mute reported afterwards adds none.
    EXPECT_EQ(statusBar->microphoneWarnings.size(), 2u);
}

// Held ports

namespace {

// Port and holder are given as values of their own beside the text, so the waiting notice can be
// put together without reading them out of the description. The description itself is what the
// alert shows.
RuntimeStartFailure heldPortFailure() {
    return {RuntimeStartFailure::Kind::portHeld,
            "Kestova could not listen on port 17778 of 127.0.0.1: it is held by user mallory. Quit the program that "
            "uses port 17778, or ask its user to.",
            17778, "user mallory"};
}

}  // namespace

// A start that finds its port held shows one alert, then retries after 1, 2,
// 4, ... up to 60 s while the secure-connection row says so; a start that
// works clears the row.
TEST_F(PermissionFlowCoordinatorTest, AHeldPortIsRetriedWithBackOffWhileTheRowSaysSo) {
    // Each round reports the port as held, checks the notice, the log line and the wait, and lets
    // the retry happen; the next round then treats that retry as failed again.
    startAllGranted();
    CapturedLog log;
    const auto startNs = scheduler.nowNs();
    std::vector<std::int64_t> retriesAtSeconds;
    // Doubles from 1 s and stops at 60: after 32 the next would be 64, so 60 is used, and it stays
    // there.
    const std::vector<std::int64_t> delays = {1, 2, 4, 8, 16, 32, 60, 60};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const auto delay = delays[i];
        SCOPED_TRACE(delay);
        const int starts = runtime->startCount;
        runtime->reportStartupFailure(heldPortFailure());
        scheduler.runUntilIdle();
        const std::string notice =
            "Waiting for port 17778, held by user mallory. Kestova tries again in " + std::to_string(delay) + " s.";
        EXPECT_EQ(coordinator->connectionNotice(), notice);
        EXPECT_EQ(popup->latest.row(PermissionKind::secureConnection)->description, notice);
        // The log holds one line per wait, and waits of equal length give equal lines. The
        // expected number is therefore how often this delay has come up so far: 1 for each up to
        // the first 60, then 2 for the second.
        EXPECT_EQ(log.count("MacCompanionMenuBarApp: port 17778 is held by user mallory; starting again in " +
                            std::to_string(delay) + " s"),
                  static_cast<std::size_t>(std::count(delays.begin(), delays.begin() + i + 1, delay)));
        // Nothing before the delay is over; the retry right after it.
        scheduler.advanceBy(std::chrono::seconds(delay) - 1ms);
        EXPECT_EQ(runtime->startCount, starts);
        scheduler.advanceBy(1ms);
        EXPECT_EQ(runtime->startCount, starts + 1);
        // Whole seconds since the first failure. The clock moves by exactly one delay per round,
        // so the division loses nothing and gives the running sums: 1, 1 + 2 = 3, 3 + 4 = 7 and so
        // on to 183.
        retriesAtSeconds.push_back(static_cast<std::int64_t>((scheduler.nowNs() - startNs) / 1000000000));
    }
    EXPECT_EQ(retriesAtSeconds, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 123, 183}));
    // The alert once, not once per try; the permission row stays granted.
    EXPECT_EQ(alerts->messages, std::vector<std::string>{heldPortFailure().description +
                                                         " Kestova starts by itself as soon as the port is free."});
    // The notice changes only the row's description in the window; a port held by someone else
    // says nothing about the certificate.
    EXPECT_TRUE(row(PermissionKind::secureConnection).isGranted);

    runtime->reportStarted(std::nullopt);
    scheduler.runUntilIdle();
    EXPECT_FALSE(coordinator->connectionNotice());
    EXPECT_EQ(popup->latest.row(PermissionKind::secureConnection)->description,
              row(PermissionKind::secureConnection).description);
    // Nothing more is scheduled.
    const int starts = runtime->startCount;
    // Far longer than the longest wait of 60 s, so a retry left behind by the successful start
    // would show.
    scheduler.advanceBy(10min);
    EXPECT_EQ(runtime->startCount, starts);

    // A new wait starts at 1 s again, with its own alert.
    runtime->reportStartupFailure(heldPortFailure());
    scheduler.runUntilIdle();
    EXPECT_EQ(alerts->messages.size(), 2u);
    // After eight failures the old series would wait 60 s; a start after 1 s shows that the
    // successful one reset the back-off.
    scheduler.advanceBy(1s);
    EXPECT_EQ(runtime->startCount, starts + 1);
}

// The port is looked at every second meanwhile: once its holder lets go the
// start follows, without waiting out the back-off.
TEST_F(PermissionFlowCoordinatorTest, AHeldPortSeenFreeIsRetriedAtOnce) {
    // The check stands in for a look at the real port and notes each question. It expects to be
    // called off the main queue, as such a look may take time.
    std::vector<std::uint16_t> asked;
    bool held = true;
    auto portHeld = [&](std::uint16_t port) {
        EXPECT_FALSE(mainQueue->isCurrent());
        asked.push_back(port);
        return held;
    };
    // The fixture's coordinator, with the port check.
    makeCoordinatorWithPortCheck(portHeld);
    startAllGranted();
    // Uses up the short waits, 1 << 0 = 1 s to 1 << 5 = 32 s, 63 s in all. The port stays held
    // throughout, so every one of these retries comes from the back-off itself.
    for (int failure = 0; failure < 6; ++failure) {
        runtime->reportStartupFailure(heldPortFailure());
        scheduler.runUntilIdle();
        scheduler.advanceBy(std::chrono::seconds(1 << failure));
    }
    // Six tries so far; the seventh waits 60 s, checking every second.
    const int starts = runtime->startCount;
    runtime->reportStartupFailure(heldPortFailure());
    scheduler.runUntilIdle();
    // Forgets the questions from the earlier waits, so that the count below belongs to the 60 s
    // wait alone: five seconds, five questions.
    asked.clear();
    scheduler.advanceBy(5s);
    EXPECT_EQ(asked, (std::vector<std::uint16_t>(5, 17778)));
    EXPECT_EQ(runtime->startCount, starts);
    held = false;
    // The sixth question is the first to find the port free, and the start follows 6 s into a wait
    // of 60.
    scheduler.advanceBy(1s);
    EXPECT_EQ(runtime->startCount, starts + 1);
    EXPECT_EQ(asked.size(), 6u);
    // The back-off's own try does not come on top.
    scheduler.advanceBy(2min);
    EXPECT_EQ(runtime->startCount, starts + 1);
}

// A permission lost, another kind of failure or the end of the flow ends the
// wait: no more tries, and the row's notice goes.
TEST_F(PermissionFlowCoordinatorTest, TheWaitForAHeldPortEndsWithTheRuntime) {
    // Goes through three ways for a wait to end. Each time the notice or the start count is
    // checked after 2 minutes, twice the longest wait, so a retry that was not cancelled could not
    // hide.
    startAllGranted();
    runtime->reportStartupFailure(heldPortFailure());
    scheduler.runUntilIdle();
    ASSERT_TRUE(coordinator->connectionNotice());
    // The runtime failed for another reason, so the port is no longer what it waits for; the retry
    // and the notice both go.
    runtime->reportStartupFailure({RuntimeStartFailure::Kind::other, "Kestova could not start the audio server."});
    scheduler.runUntilIdle();
    EXPECT_FALSE(coordinator->connectionNotice());
    int starts = runtime->startCount;
    scheduler.advanceBy(2min);
    EXPECT_EQ(runtime->startCount, starts);

    runtime->reportStartupFailure(heldPortFailure());
    scheduler.runUntilIdle();
    microphone->status = micDenied;
    activate();
    EXPECT_FALSE(coordinator->connectionNotice());
    // Read after the loss was applied, so that only starts from a leftover retry would raise it.
    starts = runtime->startCount;
    scheduler.advanceBy(2min);
    EXPECT_EQ(runtime->startCount, starts);

    // Losing the microphone made onboarding incomplete, so a new wait first needs the permission
    // back and the user's Continue, which starts the runtime again.
    microphone->status = micAuthorized;
    statusBar->choosePermissionsMenuItem();
    scheduler.runUntilIdle();
    popup->pressContinue();
    runtime->reportStartupFailure(heldPortFailure());
    scheduler.runUntilIdle();
    ASSERT_TRUE(coordinator->connectionNotice());
    coordinator->stop();
    starts = runtime->startCount;
    scheduler.advanceBy(2min);
    EXPECT_EQ(runtime->startCount, starts);
}

// A start that works while another process holds ::1 says so in the row;
// the next start without it clears it.
TEST_F(PermissionFlowCoordinatorTest, AStartWithAHeldLoopbackAddressSaysSoInTheSecureConnectionRow) {
    // The start worked, so this notice sets no retry going and the row stays granted. It belongs
    // to that one start: refreshes keep it, and the next report of a start replaces it, here with
    // nothing.
    startAllGranted();
    const std::string notice =
        "Port 17777 on ::1 is held by user mallory: the browser may not reach Kestova.";
    runtime->reportStarted(notice);
    scheduler.runUntilIdle();
    EXPECT_EQ(popup->latest.row(PermissionKind::secureConnection)->description, notice);
    EXPECT_TRUE(popup->latest.row(PermissionKind::secureConnection)->isGranted);
    // Refreshes keep it.
    activate();
    EXPECT_EQ(popup->latest.row(PermissionKind::secureConnection)->description, notice);
    runtime->reportStarted(std::nullopt);
    // With the notice gone, the window's row shows the description from the flow's own snapshot
    // again.
    scheduler.runUntilIdle();
    EXPECT_EQ(popup->latest.row(PermissionKind::secureConnection)->description,
              row(PermissionKind::secureConnection).description);
}
