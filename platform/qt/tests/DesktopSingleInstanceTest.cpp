#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <future>

#include "platform/qt/DesktopSingleInstance.h"
#include "testsupport/PrivateSessionBus.h"

using namespace kestova;
using kestova::testing::PrivateSessionBus;

namespace {

const QString kApplicationId = QStringLiteral("app.kestova.Companion.test-1");

QDBusConnection connect(const PrivateSessionBus& bus, const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name);
}

// Runs a blocking bus call on a worker thread while the main thread serves
// the instance that answers it.
template <class F>
auto whileServing(F function) {
    auto result = std::async(std::launch::async, function);
    QElapsedTimer timer;
    timer.start();
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return result.get();
}

}  // namespace

TEST(DesktopSingleInstanceTest, ASecondLaunchHandsItsRequestsToTheFirst) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    auto firstConnection = connect(bus, "first");
    auto secondConnection = connect(bus, "second");
    ASSERT_TRUE(firstConnection.isConnected());

    DesktopSingleInstance first(kApplicationId, firstConnection);
    ASSERT_EQ(first.claim(), DesktopSingleInstance::Role::primary);
    std::vector<QString> activations;
    std::vector<std::pair<QString, QString>> actions;
    first.onActivate = [&](const QString& token) { activations.push_back(token); };
    first.onActivateAction = [&](const QString& action, const QString& token) { actions.emplace_back(action, token); };

    DesktopSingleInstance second(kApplicationId, secondConnection);
    EXPECT_EQ(second.claim(), DesktopSingleInstance::Role::secondary);
    EXPECT_TRUE(whileServing([&] { return second.forwardActivate(QStringLiteral("token-1")); }));
    EXPECT_TRUE(whileServing([&] { return second.forwardAction(QStringLiteral("about"), QString()); }));
    EXPECT_EQ(activations, std::vector<QString>{QStringLiteral("token-1")});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].first, QStringLiteral("about"));

    QDBusConnection::disconnectFromBus("first");
    QDBusConnection::disconnectFromBus("second");
}

TEST(DesktopSingleInstanceTest, ServesTheStandardApplicationInterface) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    auto connection = connect(bus, "served");
    DesktopSingleInstance instance(kApplicationId, connection);
    ASSERT_EQ(instance.claim(), DesktopSingleInstance::Role::primary);
    EXPECT_EQ(DesktopSingleInstance::objectPath(kApplicationId), QStringLiteral("/app/kestova/Companion/test_1"));

    auto caller = connect(bus, "caller");
    const auto xml = whileServing([&] {
        auto message = QDBusMessage::createMethodCall(kApplicationId, DesktopSingleInstance::objectPath(kApplicationId),
                                                      QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                      QStringLiteral("Introspect"));
        auto reply = caller.call(message, QDBus::Block, 5000);
        return reply.arguments().value(0).toString();
    });
    EXPECT_TRUE(xml.contains(QStringLiteral("<interface name=\"org.freedesktop.Application\">"))) << xml.toStdString();
    const QString simplified = QString(xml).remove(QLatin1Char('\n')).remove(QLatin1Char(' '));
    for (const char* expected : {
             "<methodname=\"Activate\"><argname=\"platformData\"type=\"a{sv}\"direction=\"in\"/>",
             "<methodname=\"Open\"><argname=\"uris\"type=\"as\"direction=\"in\"/><argname=\"platformData\"type=\"a{sv}\"",
             "<methodname=\"ActivateAction\"><argname=\"actionName\"type=\"s\"direction=\"in\"/><argname=\"parameter\"type=\"av\"direction=\"in\"/><argname=\"platformData\"type=\"a{sv}\"",
         }) {
        EXPECT_TRUE(simplified.contains(QString::fromLatin1(expected))) << expected << "\n" << xml.toStdString();
    }
    QDBusConnection::disconnectFromBus("served");
    QDBusConnection::disconnectFromBus("caller");
}

TEST(DesktopSingleInstanceTest, TheNameIsFreeAgainOnceTheFirstInstanceIsGone) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    auto connection = connect(bus, "again");
    {
        DesktopSingleInstance first(kApplicationId, connection);
        ASSERT_EQ(first.claim(), DesktopSingleInstance::Role::primary);
    }
    DesktopSingleInstance next(kApplicationId, connection);
    EXPECT_EQ(next.claim(), DesktopSingleInstance::Role::primary);
    QDBusConnection::disconnectFromBus("again");
}

TEST(DesktopSingleInstanceTest, WithoutASessionBusALockFileKeepsASecondInstanceOut) {
    auto noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/kestova-bus"), "none");
    ASSERT_FALSE(noBus.isConnected());
    {
        DesktopSingleInstance first(kApplicationId, noBus);
        ASSERT_EQ(first.claim(), DesktopSingleInstance::Role::primary);
        DesktopSingleInstance second(kApplicationId, noBus);
        EXPECT_EQ(second.claim(), DesktopSingleInstance::Role::secondary);
        EXPECT_FALSE(second.forwardActivate(QString()));
    }
    DesktopSingleInstance afterwards(kApplicationId, noBus);
    EXPECT_EQ(afterwards.claim(), DesktopSingleInstance::Role::primary);
    QDBusConnection::disconnectFromBus("none");
}
