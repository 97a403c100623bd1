/*
 * Runs StatusNotifierHostWatcher on a private session bus, where one connection plays the panel
 * and another the companion. The panel side claims and gives up the watcher name and later
 * announces a host, and the changes the companion side reports are collected in order. Bus traffic
 * is handled while events are processed, so each step pumps before it checks.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>

#include "platform/qt/StatusNotifierHostWatcher.h"
#include "testsupport/PrivateSessionBus.h"
#include "testsupport/ProcessEventsUntil.h"

using namespace kestova;
using kestova::testing::PrivateSessionBus;

// A panel's watcher whose host registers later.
class LateHostWatcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)

public:
    bool hostRegistered = false;
    bool isHostRegistered() const { return hostRegistered; }
    void registerHost() {
        // Set before the signal, so a listener that reads the property in response already sees
        // true.
        hostRegistered = true;
        Q_EMIT StatusNotifierHostRegistered();
    }

Q_SIGNALS:
    void StatusNotifierHostRegistered();
};

using kestova::testing::processEventsUntil;

TEST(StatusNotifierHostWatcherTest, FollowsTheWatcherAndItsHostAsPanelsComeAndGo) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    auto panel = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "panel");
    auto companion = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "companion");

    StatusNotifierHostWatcher watcher(companion);
    std::vector<bool> changes;
    // Attached before refresh, or the first "not available" answer would be missing from the
    // recorded changes.
    watcher.onAvailabilityChanged = [&](bool available) { changes.push_back(available); };
    watcher.refresh();
    // The condition never holds, so the full 200 ms pass; that something stays absent can only be
    // checked after giving it time to appear.
    processEventsUntil([] { return false; }, 200);
    EXPECT_FALSE(watcher.isAvailable()) << "no watcher on the bus";

    // A watcher without a host is no tray yet.
    LateHostWatcher panelWatcher;
    // The object is exported before the name is claimed, so whoever reacts to the name finds it
    // there.
    ASSERT_TRUE(panel.registerObject(QStringLiteral("/StatusNotifierWatcher"), &panelWatcher,
                                     QDBusConnection::ExportAllContents));
    ASSERT_TRUE(panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    processEventsUntil([] { return false; }, 300);
    EXPECT_FALSE(watcher.isAvailable());

    panelWatcher.registerHost();
    ASSERT_TRUE(processEventsUntil([&] { return watcher.isAvailable(); }));

    // The panel goes, then comes back with its host.
    ASSERT_TRUE(panel.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(processEventsUntil([&] { return !watcher.isAvailable(); }));
    // The host flag is still true and no signal is sent this time, so the watcher has to learn of
    // the host from the name's return alone.
    ASSERT_TRUE(panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    ASSERT_TRUE(processEventsUntil([&] { return watcher.isAvailable(); }));
    // The first answer counts too, so "no tray" is known and not only assumed.
    EXPECT_EQ(changes, (std::vector<bool>{false, true, false, true}));

    // Qt keeps connections by name for the whole process, and a later connectToBus with the same
    // name would get the old one.
    QDBusConnection::disconnectFromBus("panel");
    QDBusConnection::disconnectFromBus("companion");
}

#include "StatusNotifierHostWatcherTest.moc"
