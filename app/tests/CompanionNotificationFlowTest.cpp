/*
 * Checks when CompanionNotificationFlow posts and withdraws its microphone warning and its
 * recording notification. A fake notifier records the calls in order and can press a
 * notification's button, while a virtual scheduler moves time forward so that the grace after a
 * recording can be tested to the millisecond. The recording notification depends on two inputs,
 * whether a recording is running and whether a tray is available, and the tests vary both, along
 * with quitting and releasing the flow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CompanionNotificationFlow.h"
#include "core/Log.h"
#include "core/VirtualScheduler.h"

using namespace kestova;

namespace {

class FakeNotifier final : public DesktopNotifying {
public:
    void post(const std::string& key, const DesktopNotification& notification) override {
        // The journal keeps only key and summary to make the order easy to compare; body, actions
        // and residency are checked through posted.
        journal.push_back("post " + key + ": " + notification.summary);
        posted.push_back(notification);
    }
    void withdraw(const std::string& key) override { journal.push_back("withdraw " + key); }
    void withdrawAllNow() override { journal.push_back("withdrawAllNow"); }
    void press(const std::string& key, const std::string& action) {
        // Plays the desktop reporting a pressed button; without a registered handler it does
        // nothing.
        if (onActionInvoked) onActionInvoked(key, action);
    }

    std::vector<std::string> journal;
    std::vector<DesktopNotification> posted;
};

class CompanionNotificationFlowTest : public ::testing::Test {
protected:
    VirtualScheduler scheduler;
    std::shared_ptr<TaskQueue> mainQueue = scheduler.makeSerialQueue("main");
    // Binds the test's own thread to the main queue, so that the tests can call the flow directly.
    // It dereferences mainQueue and so must be declared after it.
    TaskQueue::ThreadBinding guiThread{*mainQueue};
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    int webAppOpens = 0;
    // Initialized last because it uses the queue and the notifier above, and destroyed first,
    // before the counter its callback increments.
    std::shared_ptr<CompanionNotificationFlow> flow =
        CompanionNotificationFlow::create(mainQueue, notifier, [this] { ++webAppOpens; });
};

using Journal = std::vector<std::string>;

}  // namespace

TEST_F(CompanionNotificationFlowTest, EachWarningIsPostedOnceAndWithdrawnWhenItClears) {
    flow->setMicrophoneWarning(MicrophoneWarning::none);
    flow->setMicrophoneWarning(MicrophoneWarning::muted);
    flow->setMicrophoneWarning(MicrophoneWarning::muted);
    // Changing from one warning to another posts again under the same key, with no withdrawal in
    // between. The seven calls give four entries: the first none, the repeated muted and the
    // repeated none add nothing.
    flow->setMicrophoneWarning(MicrophoneWarning::noMicrophone);
    flow->setMicrophoneWarning(MicrophoneWarning::none);
    flow->setMicrophoneWarning(MicrophoneWarning::none);
    flow->setMicrophoneWarning(MicrophoneWarning::silent);
    EXPECT_EQ(notifier->journal, (Journal{"post microphone-warning: Kestova: your microphone is muted",
                                          "post microphone-warning: Kestova: no microphone",
                                          "withdraw microphone-warning",
                                          "post microphone-warning: Kestova: your microphone is silent"}));
    const auto& muted = notifier->posted[0];
    EXPECT_EQ(muted.body, "Your microphone is muted. Unmute it in your sound settings.");
    EXPECT_FALSE(muted.resident) << "a warning may expire; the tray and the window keep showing it";
    EXPECT_TRUE(muted.actions.empty());
}

TEST_F(CompanionNotificationFlowTest, WithoutATrayARecordingShowsAResidentNotificationWhoseOpenAppOpensTheWebApp) {
    CapturedLog log;
    flow->setTrayAvailable(false);
    EXPECT_TRUE(notifier->journal.empty()) << "nothing to show before a recording";
    flow->setRecording(true);
    ASSERT_EQ(notifier->journal, Journal{"post recording: Kestova is recording"});
    const auto& recording = notifier->posted[0];
    EXPECT_TRUE(recording.resident);
    EXPECT_EQ(recording.actions, (std::vector<std::pair<std::string, std::string>>{{"open-app", "Open App"}}));
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: recording without a tray; showing a notification while it lasts"), 1u);

    notifier->press("recording", "open-app");
    // Neither the "default" action nor the same button on another notification opens the web app,
    // so the three presses count as one.
    notifier->press("recording", "default");
    notifier->press("microphone-warning", "open-app");
    EXPECT_EQ(webAppOpens, 1);

    flow->setRecording(true);
    flow->setRecording(false);
    flow->setRecording(false);
    // Withdrawn once the end has lasted its grace.
    scheduler.advanceBy(CompanionNotificationFlow::recordingEndGrace - std::chrono::milliseconds(1));
    EXPECT_EQ(notifier->journal, Journal{"post recording: Kestova is recording"});
    scheduler.advanceBy(std::chrono::milliseconds(1));
    EXPECT_EQ(notifier->journal, (Journal{"post recording: Kestova is recording", "withdraw recording"}));
}

TEST_F(CompanionNotificationFlowTest, ARecordingTakenOverByANewerClientKeepsItsOneNotification) {
    flow->setTrayAvailable(false);
    flow->setRecording(true);
    flow->setRecording(false);
    // Relies on the grace being longer than 4000 ms: the recording resumes before the withdrawal
    // is due.
    scheduler.advanceBy(std::chrono::milliseconds(4000));
    flow->setRecording(true);
    // Runs well past the first deadline, which shows that resuming cancelled the pending
    // withdrawal instead of delaying it.
    scheduler.advanceBy(std::chrono::seconds(10));
    EXPECT_EQ(notifier->journal, Journal{"post recording: Kestova is recording"});
    flow->setRecording(false);
    scheduler.advanceBy(std::chrono::seconds(10));
    EXPECT_EQ(notifier->journal, (Journal{"post recording: Kestova is recording", "withdraw recording"}));
}

TEST_F(CompanionNotificationFlowTest, TheRecordingNotificationFollowsTheTrayAsItComesAndGoes) {
    // A tray is assumed until the bus says otherwise.
    flow->setRecording(true);
    EXPECT_TRUE(notifier->journal.empty());
    // Losing the tray during a recording posts the notification at that moment.
    flow->setTrayAvailable(false);
    // A tray taking over withdraws it at once.
    flow->setTrayAvailable(true);
    flow->setTrayAvailable(true);
    flow->setRecording(false);
    // The recording has ended, so losing the tray again posts nothing, although the end is still
    // within its grace.
    flow->setTrayAvailable(false);
    scheduler.advanceBy(std::chrono::seconds(10));
    EXPECT_EQ(notifier->journal, (Journal{"post recording: Kestova is recording", "withdraw recording"}));
}

TEST_F(CompanionNotificationFlowTest, QuitWithdrawsEverythingAndAReleasedFlowIgnoresButtons) {
    flow->setTrayAvailable(false);
    flow->setRecording(true);
    flow->setMicrophoneWarning(MicrophoneWarning::muted);
    // Leaves a withdrawal pending, so the step after withdrawAll() can show that it no longer
    // fires.
    flow->setRecording(false);
    flow->withdrawAll();
    EXPECT_EQ(notifier->journal.back(), "withdrawAllNow");
    scheduler.advanceBy(std::chrono::seconds(10));
    EXPECT_EQ(notifier->journal.back(), "withdrawAllNow") << "the pending withdrawal went with the rest";
    // Nothing is taken for shown any more.
    flow->setMicrophoneWarning(MicrophoneWarning::muted);
    EXPECT_EQ(notifier->journal.back(), "post microphone-warning: Kestova: your microphone is muted");

    flow.reset();
    // The notifier outlives the flow and may still hold its handler; a late press must not reach
    // the web app callback.
    notifier->press("recording", "open-app");
    EXPECT_EQ(webAppOpens, 0);
}
