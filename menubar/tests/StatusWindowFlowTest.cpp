/*
 * Runs StatusWindowFlow against a fake tray and a fake window that write into one shared journal,
 * so the order of calls across both can be compared. The tests play the outside world:
 * setTrayAvailable() stands for the session bus's answer, and calling the callbacks on the fakes
 * stands for the user. Time is virtual and moves when a test advances the scheduler, so the limit
 * on the answer is tested without waiting. The last tests check presentStatusWindow() and the
 * command titles without a flow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Log.h"
#include "core/VirtualScheduler.h"
#include "menubar/StatusWindowFlow.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

using Journal = std::vector<std::string>;

// Turns each call into one journal line: update(true, true) becomes "tray.update ready recording"
// and update(false, false) becomes "tray.update missing".
class FakeTray final : public StatusBarPresenting {
public:
    explicit FakeTray(Journal& journal) : journal_(journal) {}
    void install() override { journal_.push_back("tray.install"); }
    void update(bool permissionsReady, bool isRecording) override {
        journal_.push_back(std::string("tray.update ") + (permissionsReady ? "ready" : "missing") +
                           (isRecording ? " recording" : ""));
    }
    void showMicrophoneWarning(MicrophoneWarning warning) override {
        journal_.push_back("tray.warning " + std::string(toString(warning)));
    }

private:
    Journal& journal_;
};

// Journals show and hide, but update() just replaces the latest presentation. Tests can therefore
// compare the journal exactly without listing redraws, and read the drawn state from latest.
class FakeWindow final : public StatusWindowPresenting {
public:
    explicit FakeWindow(Journal& journal) : journal_(journal) {}
    void show(bool activate) override {
        journal_.push_back(activate ? "window.show activate" : "window.show background");
        shown = true;
    }
    void hide() override {
        journal_.push_back("window.hide");
        shown = false;
    }
    void update(const StatusWindowPresentation& presentation) override { latest = presentation; }

    bool shown = false;
    StatusWindowPresentation latest;

private:
    Journal& journal_;
};

// Member order matters here: the journal comes before the fakes that keep a reference to it, and
// the queue before the thread binding that uses it. The constructor body runs after all of them
// exist, so the flow is created with the binding and the log capture already in place.
class StatusWindowFlowTest : public ::testing::Test {
protected:
    StatusWindowFlowTest() {
        StatusWindowFlow::Handlers handlers;
        handlers.showAbout = [this] { journal.push_back("about"); };
        handlers.openWebApp = [this] { journal.push_back("open app"); };
        handlers.checkForUpdates = [this] { journal.push_back("check for updates"); };
        handlers.quit = [this] { journal.push_back("quit"); };
        flow = StatusWindowFlow::create(tray, window, handlers, mainQueue);
        // The permissions command is not among the handlers; it leaves through this callback,
        // which is set on the finished flow.
        flow->onSettingsPermissionsTapped = [this] { journal.push_back("permissions"); };
    }

    // The journal's entries about the window since the last look.
    Journal windowCalls() {
        Journal calls;
        for (const auto& entry : journal) {
            if (entry.starts_with("window.")) calls.push_back(entry);
        }
        // Drops the tray's and the handlers' entries too, not just the ones returned. A test that
        // needs those must read the journal before calling this.
        journal.clear();
        return calls;
    }

    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> mainQueue = scheduler.makeSerialQueue("main");
    TaskQueue::ThreadBinding guiThread{*mainQueue};
    Journal journal;
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(journal);
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(journal);
    std::shared_ptr<StatusWindowFlow> flow;
    CapturedLog log;
};

}  // namespace

TEST_F(StatusWindowFlowTest, EveryCallReachesTheTrayAndTheWindowWaitsForTheBusAnswer) {
    flow->install();
    // The repeated install must have no effect: the journal below holds a single "tray.install".
    flow->install();
    flow->update(false, false);
    flow->update(true, true);
    EXPECT_EQ(journal, (Journal{"tray.install", "tray.update missing", "tray.update ready recording"}));
    EXPECT_FALSE(window->shown) << "nothing is known about the tray yet";
    EXPECT_EQ(window->latest.stateTitle, "Recording") << "drawn while hidden, so it opens on the current state";
}

TEST_F(StatusWindowFlowTest, WithoutATrayTheWindowShowsWithoutTakingTheKeyboard) {
    struct Case {
        const char* name;
        bool answerBeforeInstall;
    };
    // The bus may answer before or after install(). An early answer has to be kept until then, and
    // both orders must end in exactly one background show.
    for (const Case c : {Case{"answer after install", false}, Case{"answer before install", true}}) {
        SCOPED_TRACE(c.name);
        journal.clear();
        auto another = StatusWindowFlow::create(tray, window, {}, mainQueue);
        // The fake window is shared by both rounds and is still marked as shown after the first.
        window->shown = false;
        if (c.answerBeforeInstall) another->setTrayAvailable(false);
        another->install();
        if (!c.answerBeforeInstall) another->setTrayAvailable(false);
        EXPECT_EQ(windowCalls(), (Journal{"window.show background"}));
        EXPECT_TRUE(another->isWindowShown());
        // The watcher says so once; a repeated answer changes nothing.
        another->setTrayAvailable(false);
        EXPECT_EQ(windowCalls(), Journal{});
    }
}

TEST_F(StatusWindowFlowTest, ABusThatNeverAnswersCountsAsNoTrayAfterTheLimit) {
    flow->install();
    // Stops 1 ms short of the limit, where nothing may happen yet; the next millisecond reaches it
    // exactly and the window must appear.
    scheduler.advanceBy(StatusWindowFlow::trayAnswerLimit - 1ms);
    EXPECT_FALSE(window->shown);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(windowCalls(), (Journal{"window.show background"}));
    EXPECT_TRUE(log.contains(
        "MacCompanionMenuBarApp: the session bus did not say whether a tray exists; showing the status window"));
    // A panel that starts later still takes over.
    flow->setTrayAvailable(true);
    EXPECT_EQ(windowCalls(), (Journal{"window.hide"}));
}

TEST_F(StatusWindowFlowTest, ATrayAnswerInTimeCancelsTheLimit) {
    flow->install();
    flow->setTrayAvailable(true);
    // Goes well past the limit: a timer left running after the answer would show the window here.
    scheduler.advanceBy(StatusWindowFlow::trayAnswerLimit * 2);
    EXPECT_EQ(windowCalls(), Journal{});
}

TEST_F(StatusWindowFlowTest, TheTrayTakesOverAndTheWindowReturnsWhenItGoes) {
    flow->install();
    flow->setTrayAvailable(false);
    flow->setTrayAvailable(true);
    EXPECT_FALSE(window->shown);
    EXPECT_TRUE(log.contains("MacCompanionMenuBarApp: a tray appeared; it shows the status from now on"));
    flow->setTrayAvailable(false);
    EXPECT_TRUE(window->shown);
    EXPECT_EQ(windowCalls(), (Journal{"window.show background", "window.hide", "window.show background"}));
    // Counted per change, not per run: the tray was reported missing twice with an appearance in
    // between, so the line is logged twice.
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: no tray; showing the status window"), 2u);

    // Closed by the user, it still returns when a panel comes and goes.
    window->onCloseRequested();
    // The window is already hidden by the close, so the tray's arrival adds no second hide. The
    // journal since the close is one hide, then one show when the tray goes.
    flow->setTrayAvailable(true);
    flow->setTrayAvailable(false);
    EXPECT_EQ(windowCalls(), (Journal{"window.hide", "window.show background"}));
}

TEST_F(StatusWindowFlowTest, ClosingKeepsTheCompanionAndTheNoteGoesAfterTheFirstClose) {
    flow->install();
    flow->setTrayAvailable(false);
    EXPECT_TRUE(window->latest.showsKeepsRunningNote);
    window->onCloseRequested();
    EXPECT_FALSE(window->shown);
    EXPECT_FALSE(window->latest.showsKeepsRunningNote);
    EXPECT_TRUE(log.contains("MacCompanionMenuBarApp: status window closed; Kestova keeps running"));
    // Nothing quits: only the window went.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "quit"), 0);

    // A second launch brings it back, in front with the keyboard.
    windowCalls();
    // This show activates the window because the user asked for it; the shows caused by a missing
    // tray stay in the background.
    flow->reopen();
    EXPECT_EQ(windowCalls(), (Journal{"window.show activate"}));
    window->onCloseRequested();
    // Closing again after the reopen adds no second line, so the count stays at 1.
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: status window closed; Kestova keeps running"), 1u);
}

TEST_F(StatusWindowFlowTest, AReopenWhileTheTrayShowsTheStateOrBeforeTheAnswerShowsNoWindow) {
    flow->reopen();
    flow->install();
    flow->reopen();
    flow->setTrayAvailable(true);
    flow->reopen();
    // Covers all three reopens at once, since the journal is not cleared in between: before
    // install, while the answer is awaited, and with a tray present.
    EXPECT_EQ(windowCalls(), Journal{});
}

TEST_F(StatusWindowFlowTest, TheButtonsRunTheTrayMenusCommands) {
    flow->install();
    // Removes the entry of install(), leaving just what the commands write.
    journal.clear();
    for (StatusWindowCommand command : allStatusWindowCommands) window->onCommand(command);
    EXPECT_EQ(journal, (Journal{"about", "permissions", "open app", "check for updates", "quit"}));
    // The tray's own "Permissions..." reaches the permission flow through this one.
    journal.clear();
    // The flow has put its own callback on the tray, and that leads to the same "permissions"
    // entry as the window's button.
    tray->onSettingsPermissionsTapped();
    EXPECT_EQ(journal, Journal{"permissions"});
}

TEST_F(StatusWindowFlowTest, TheWindowFollowsTheStateAndTheWarning) {
    flow->install();
    flow->setTrayAvailable(false);
    flow->update(true, false);
    EXPECT_EQ(window->latest.stateTitle, "Ready");
    flow->update(true, true);
    EXPECT_EQ(window->latest.stateTitle, "Recording");
    journal.clear();
    flow->showMicrophoneWarning(MicrophoneWarning::muted);
    // The tray gets the warning as a call of its own, while the window gets it as part of a new
    // presentation, which the fake does not journal.
    EXPECT_EQ(journal, Journal{"tray.warning muted"});
    EXPECT_EQ(window->latest.warningText, "Your microphone is muted. Unmute it in your sound settings.");
    // State and warning are held independently: a new state must not drop the warning, which stays
    // until none is reported. Missing permissions also take the title although a recording is
    // running.
    flow->update(false, true);
    EXPECT_EQ(window->latest.stateTitle, "Permissions required");
    EXPECT_EQ(window->latest.warningText, "Your microphone is muted. Unmute it in your sound settings.");
    flow->showMicrophoneWarning(MicrophoneWarning::none);
    EXPECT_EQ(window->latest.warningText, "");
}

TEST_F(StatusWindowFlowTest, AGoneFlowIgnoresTheWindowsLateCallbacks) {
    flow->install();
    // Copies of the callbacks outlive the flow, like a click delivered late. They must neither
    // reach the destroyed flow nor run a handler.
    auto command = window->onCommand;
    auto close = window->onCloseRequested;
    flow.reset();
    journal.clear();
    command(StatusWindowCommand::quit);
    close();
    EXPECT_EQ(journal, Journal{});
    // The limit started by install() was still pending when the flow went, so its timer must do
    // nothing either.
    scheduler.advanceBy(StatusWindowFlow::trayAnswerLimit * 2);
    EXPECT_EQ(journal, Journal{});
}

// One row of the table below. The state is filled by position: permissions ready, recording,
// warning text, has been closed.
struct PresentationCase {
    const char* name;
    StatusWindowState state;
    std::string title;
    PaletteColor titleColor;
    StatusWindowCommand primary;
};

TEST(StatusWindowPresentationTest, EachStateHasItsTextsAndPrimaryButton) {
    // All four combinations of the two flags, each with no warning and never closed, which is why
    // the loop can expect an empty warning and a visible note for every row.
    const PresentationCase cases[] = {
        {"ready", {true, false, "", false}, "Ready", PaletteColor::lavender, StatusWindowCommand::openApp},
        {"recording", {true, true, "", false}, "Recording", PaletteColor::amber, StatusWindowCommand::openApp},
        {"permissions missing", {false, false, "", false}, "Permissions required", PaletteColor::lavender,
         StatusWindowCommand::permissions},
        {"permissions missing outweigh a recording", {false, true, "", false}, "Permissions required",
         PaletteColor::lavender, StatusWindowCommand::permissions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto presentation = presentStatusWindow(c.state);
        EXPECT_EQ(presentation.stateTitle, c.title);
        EXPECT_EQ(presentation.stateTitleColor, c.titleColor);
        EXPECT_FALSE(presentation.stateDetail.empty());
        EXPECT_EQ(presentation.primaryCommand, c.primary);
        EXPECT_TRUE(presentation.warningText.empty());
        EXPECT_TRUE(presentation.showsKeepsRunningNote);
    }
    EXPECT_EQ(presentStatusWindow({true, false, "", false}).stateDetail,
              "Kestova is running. It records when you start a session in the web app.");
    EXPECT_EQ(presentStatusWindow({false, false, "", false}).stateDetail,
              "Kestova cannot record until every permission is granted. Choose Permissions... to grant them.");
    EXPECT_EQ(presentStatusWindow({true, true, "", false}).stateDetail,
              "Kestova is recording your microphone and your computer's sound for the web app.");
    // The last two fields work apart from the state: the warning text passes through unchanged,
    // and a window closed before no longer shows the note.
    EXPECT_EQ(presentStatusWindow({true, true, "No microphone", true}).warningText, "No microphone");
    EXPECT_FALSE(presentStatusWindow({true, true, "", true}).showsKeepsRunningNote);
}

TEST(StatusWindowPresentationTest, TheButtonsAreTheTrayMenusItems) {
    std::vector<std::string> titles;
    for (StatusWindowCommand command : allStatusWindowCommands) titles.push_back(statusWindowCommandTitle(command));
    // Pins the order as well as the titles; the tests that loop over allStatusWindowCommands take
    // their click and focus order from this list.
    EXPECT_EQ(titles, (std::vector<std::string>{"About Kestova", "Permissions...", "Open App", "Check for Updates",
                                                "Quit Kestova"}));
}
