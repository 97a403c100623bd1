#include <gtest/gtest.h>

#include <QDBusConnection>

#include "core/Log.h"
#include "platform/qt/DBusDesktopNotifier.h"
#include "platform/qt/tests/StandInNotificationServer.h"
#include "testsupport/PrivateSessionBus.h"
#include "testsupport/ProcessEventsUntil.h"

using namespace kestova;
using kestova::testing::PrivateSessionBus;
using kestova::testing::processEventsUntil;
using kestova::testing::StandInNotificationServer;

namespace {

class DBusDesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.isRunning());
        serverConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notification-server");
        companionConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "companion");
        notifier = std::make_unique<DBusDesktopNotifier>(
            companionConnection, DBusDesktopNotifier::Identity{QStringLiteral("Kestova"),
                                                               QStringLiteral("app.kestova.Companion"),
                                                               QStringLiteral("app.kestova.Companion")});
        notifier->onActionInvoked = [this](const std::string& key, const std::string& action) {
            invoked.emplace_back(key, action);
        };
    }
    void TearDown() override {
        // Qt keeps connections by name for the whole process, and connectToBus() with a known name
        // returns the existing one. Without these disconnects the next test would get connections
        // to this test's bus.
        notifier.reset();
        QDBusConnection::disconnectFromBus("notification-server");
        QDBusConnection::disconnectFromBus("companion");
    }
    // Kept out of SetUp() so that a test can leave the bus without a notification server.
    bool serve() { return server.serveOn(serverConnection); }
    // Lets the bus carry whatever is under way.
    void settle() { processEventsUntil([] { return false; }, 150); }

    PrivateSessionBus bus;
    // QDBusConnection has no default constructor; the empty name makes an unconnected placeholder
    // until SetUp() assigns the real one.
    QDBusConnection serverConnection{QString()};
    QDBusConnection companionConnection{QString()};
    StandInNotificationServer server;
    std::unique_ptr<DBusDesktopNotifier> notifier;
    std::vector<std::pair<std::string, std::string>> invoked;
};

// The third field makes a notification resident: true is expected to give the "resident" hint and
// timeout 0, false no such hint and timeout -1.
const DesktopNotification kRecording{"Kestova is recording", "", true, {{"open-app", "Open App"}}};
const DesktopNotification kMuted{"Kestova: your microphone is muted",
                                 "Your microphone is muted. Unmute it in your sound settings.", false, {}};

}  // namespace

TEST_F(DBusDesktopNotifierTest, PostsReplacesWithdrawsAndReportsItsActions) {
    ASSERT_TRUE(serve());
    notifier->post("recording", kRecording);
    // The id comes from the server's reply, so once it is known the server has recorded the call
    // as well.
    ASSERT_TRUE(processEventsUntil([&] { return notifier->notificationId("recording").has_value(); }));
    ASSERT_EQ(server.notified.size(), 1u);
    const auto first = server.notified[0];
    EXPECT_EQ(first.applicationName, "Kestova");
    // Zero is the protocol's way to ask for a new notification rather than a replacement.
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.icon, "app.kestova.Companion");
    EXPECT_EQ(first.summary, "Kestova is recording");
    EXPECT_EQ(first.actions, (QStringList{"open-app", "Open App"}));
    EXPECT_EQ(first.hints.value("resident"), QVariant(true));
    EXPECT_EQ(first.hints.value("desktop-entry"), QVariant(QStringLiteral("app.kestova.Companion")));
    EXPECT_EQ(first.expireTimeout, 0) << "resident: never expires";

    notifier->post("microphone-warning", kMuted);
    ASSERT_TRUE(processEventsUntil([&] { return notifier->notificationId("microphone-warning").has_value(); }));
    // -1 leaves the time on screen to the server.
    EXPECT_EQ(server.notified.back().expireTimeout, -1);
    EXPECT_FALSE(server.notified.back().hints.contains("resident"));
    EXPECT_EQ(server.notified.back().body, "Your microphone is muted. Unmute it in your sound settings.");
    const uint warningId = server.notified.back().id;
    EXPECT_NE(warningId, first.id);

    // Posting under a key shown already replaces that notification.
    notifier->post("microphone-warning", {"Kestova: no microphone", "", false, {}});
    // notified counts calls, not notifications on screen: recording, warning, and now the
    // warning's replacement.
    ASSERT_TRUE(processEventsUntil([&] { return server.notified.size() == 3; }));
    EXPECT_EQ(server.notified.back().replacesId, warningId);

    // The signal carries just the server's id; the notifier has to turn it back into the key
    // "recording".
    server.invokeAction(first.id, QStringLiteral("open-app"));
    ASSERT_TRUE(processEventsUntil([&] { return !invoked.empty(); }));
    EXPECT_EQ(invoked, (std::vector<std::pair<std::string, std::string>>{{"recording", "open-app"}}));

    notifier->withdraw("recording");
    notifier->withdraw("recording");  // shows nothing any more
    ASSERT_TRUE(processEventsUntil([&] { return server.closed.size() == 1; }));
    // Gives a second close time to arrive, so that the comparison below would catch one.
    settle();
    EXPECT_EQ(server.closed, std::vector<uint>{first.id});
    EXPECT_FALSE(notifier->notificationId("recording"));
}

TEST_F(DBusDesktopNotifierTest, AWithdrawalBeforeTheServerAnsweredClosesItOnceItsIdIsKnown) {
    ASSERT_TRUE(serve());
    notifier->post("recording", kRecording);
    // No events have run since the post, so the id to close is still unknown here.
    notifier->withdraw("recording");
    ASSERT_TRUE(processEventsUntil([&] { return server.closed.size() == 1; }));
    ASSERT_EQ(server.notified.size(), 1u);
    EXPECT_EQ(server.closed[0], server.notified[0].id);

    // A post, then another before the answer: the second replaces the first.
    notifier->post("microphone-warning", kMuted);
    notifier->post("microphone-warning", {"Kestova: your microphone is silent", "", false, {}});
    ASSERT_TRUE(processEventsUntil([&] { return server.notified.size() == 3; }));
    // The recording is entry 0 and the two warnings are entries 1 and 2. Entry 2 can name entry
    // 1's id only if it was sent after the first answer came.
    EXPECT_EQ(server.notified[2].replacesId, server.notified[1].id);
    EXPECT_EQ(server.notified[2].summary, "Kestova: your microphone is silent");
}

TEST_F(DBusDesktopNotifierTest, ANotificationTheUserDismissedIsForgottenAndQuitClosesTheRest) {
    ASSERT_TRUE(serve());
    notifier->post("microphone-warning", kMuted);
    notifier->post("recording", kRecording);
    ASSERT_TRUE(processEventsUntil([&] {
        return notifier->notificationId("microphone-warning") && notifier->notificationId("recording");
    }));
    // The dismissal reaches the notifier as a signal, so wait for the id to go before withdrawing;
    // otherwise the withdrawal could rightly send a close.
    server.dismiss(*notifier->notificationId("microphone-warning"));
    ASSERT_TRUE(processEventsUntil([&] { return !notifier->notificationId("microphone-warning"); }));
    notifier->withdraw("microphone-warning");
    settle();
    EXPECT_TRUE(server.closed.empty()) << "nothing left to close";

    // At quit the server is waited for, bounded; the stand-in answers on this
    // very thread, so the wait runs out its limit and the close arrives anyway.
    const uint recordingId = *notifier->notificationId("recording");
    notifier->withdrawAllNow();
    ASSERT_TRUE(processEventsUntil([&] { return !server.closed.empty(); }));
    EXPECT_EQ(server.closed, std::vector<uint>{recordingId});
}

TEST_F(DBusDesktopNotifierTest, WithoutANotificationServerOneLineSaysSoAndNothingBreaks) {
    CapturedLog log;
    // serve() is not called, so no one owns the notification service on this bus and both posts
    // fail.
    notifier->post("microphone-warning", kMuted);
    notifier->post("recording", kRecording);
    ASSERT_TRUE(processEventsUntil([&] { return !log.linesContaining("desktop notification failed").empty(); }));
    settle();
    EXPECT_EQ(log.linesContaining("desktop notification failed").size(), 1u);
    EXPECT_EQ(log.linesContaining("MacCompanionMenuBarApp: desktop notification failed: "
                                  "org.freedesktop.DBus.Error.ServiceUnknown")
                  .size(),
              1u);
    // Nothing is compared after this: the test just has to get through a withdrawal and a new post
    // following a failure, with their replies handled.
    notifier->withdraw("recording");
    notifier->post("recording", kRecording);
    settle();
}
