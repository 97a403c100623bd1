/*
 * Runs two or more DesktopSingleInstance objects in one process to check who becomes primary and
 * what the other can do. With a private session bus, each object gets a connection of its own, and
 * requests travel from a worker thread while the main thread runs the event loop that answers
 * them. Without a bus, an unreachable address gives a dead connection, and the tests look at the
 * lock file, its directory and the log lines instead. CapturedLog is created just before the steps
 * whose lines are compared, since several tests expect the exact list.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Log.h"
#include "platform/qt/DesktopSingleInstance.h"
#include "platform/qt/QtMainTaskQueue.h"
#include "testsupport/ProcessEventsUntil.h"
#include "testsupport/PrivateSessionBus.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::PrivateSessionBus;
using kestova::testing::ScopedEnvironmentVariable;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
namespace fs = std::filesystem;

namespace {

const QString kApplicationId = QStringLiteral("app.kestova.Companion.test-1");

// Different names give separate connections even within one process, so the bus sees two clients
// as it would with two launches. A name stays in use until disconnectFromBus(), which is why the
// tests end with it.
QDBusConnection connect(const PrivateSessionBus& bus, const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name);
}

// Runs a blocking bus call on a worker thread while the main thread serves
// the instance that answers it.
template <class F>
auto whileServing(F function) {
    // launch::async forces a real thread; a deferred call would run inside get() and block the
    // very thread that has to answer it.
    auto result = std::async(std::launch::async, function);
    QElapsedTimer timer;
    timer.start();
    // The zero wait only polls, and each round serves events for up to 10 ms. After 10 s the
    // serving stops, but get() still waits for the worker to finish.
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return result.get();
}

// Whether another open file description can take the lock: false while
// someone holds it.
bool canLock(const fs::path& path) {
    // flock() locks belong to the open file description, so a fresh open() competes with a lock
    // held elsewhere in this same process. Closing it gives up a lock taken here, so the probe
    // leaves nothing locked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that is missing or cannot be opened also counts as not lockable.
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

// Built from kApplicationId, so it has to stay below it: globals of one source file are
// initialised in the order they are written.
const std::string kLockName = kApplicationId.toStdString() + ".lock";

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
    // Both callbacks run on this thread, inside whileServing()'s event loop, so the vectors need
    // no lock.
    first.onActivate = [&](const QString& token) { activations.push_back(token); };
    first.onActivateAction = [&](const QString& action, const QString& token) {
        actions.emplace_back(action, token);
        return true;
    };

    DesktopSingleInstance second(kApplicationId, secondConnection);
    EXPECT_EQ(second.claim(), DesktopSingleInstance::Role::secondary);
    EXPECT_TRUE(whileServing([&] { return second.forwardActivate(QStringLiteral("token-1")); }));
    EXPECT_TRUE(whileServing([&] { return second.forwardAction(QStringLiteral("about"), QString()); }));
    // The primary answers after its callback has run, so the request is recorded by the time the
    // forwarding call returns.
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
    // Dots become slashes and the hyphen an underscore, as an object path allows only letters,
    // digits and underscores between slashes: "Companion.test-1" ends up as "Companion/test_1".
    EXPECT_EQ(DesktopSingleInstance::objectPath(kApplicationId), QStringLiteral("/app/kestova/Companion/test_1"));

    auto caller = connect(bus, "caller");
    // Asks over the bus, as a launcher would, because the D-Bus signatures come from the slots'
    // parameter types: QVariantMap gives a{sv}, QStringList as, and QVariantList av. Changing a
    // slot's parameter changes the public interface.
    const auto xml = whileServing([&] {
        auto message = QDBusMessage::createMethodCall(kApplicationId, DesktopSingleInstance::objectPath(kApplicationId),
                                                      QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                      QStringLiteral("Introspect"));
        auto reply = caller.call(message, QDBus::Block, 5000);
        return reply.arguments().value(0).toString();
    });
    EXPECT_TRUE(xml.contains(QStringLiteral("<interface name=\"org.freedesktop.Application\">"))) << xml.toStdString();
    // Dropping line breaks and spaces makes the comparison independent of Qt's layout of the XML,
    // hence "<methodname=" in the expected text.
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
        // The connection outlives this block, so it is the destructor that has to release the
        // name; closing the connection is not what frees it.
        DesktopSingleInstance first(kApplicationId, connection);
        ASSERT_EQ(first.claim(), DesktopSingleInstance::Role::primary);
    }
    DesktopSingleInstance next(kApplicationId, connection);
    EXPECT_EQ(next.claim(), DesktopSingleInstance::Role::primary);
    QDBusConnection::disconnectFromBus("again");
}

TEST(DesktopSingleInstanceTest, WithoutASessionBusALockFileKeepsASecondInstanceOut) {
    // Nothing listens at this path, so the connection comes back unconnected and claim() has to
    // fall back to the lock file.
    auto noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/kestova-bus"), "none");
    ASSERT_FALSE(noBus.isConnected());
    {
        DesktopSingleInstance first(kApplicationId, noBus);
        ASSERT_EQ(first.claim(), DesktopSingleInstance::Role::primary);
        DesktopSingleInstance second(kApplicationId, noBus);
        EXPECT_EQ(second.claim(), DesktopSingleInstance::Role::secondary);
        EXPECT_FALSE(second.forwardActivate(QString()));
    }
    // Both earlier instances are gone here, and the lock must have gone with them.
    DesktopSingleInstance afterwards(kApplicationId, noBus);
    EXPECT_EQ(afterwards.claim(), DesktopSingleInstance::Role::primary);
    QDBusConnection::disconnectFromBus("none");
}

TEST(DesktopSingleInstanceTest, WithoutASessionBusALinkAtTheLockFileIsReplacedNotFollowed) {
    TemporaryHome home;
    TemporaryDirectory elsewhere;
    const auto victim = elsewhere.path() / "victim";
    kestova::testing::writeFile(victim, "precious data\n");
    const auto lock = home.runtimeDir() / kLockName;
    // The link is in place before the first claim, pointing at a file outside the runtime
    // directory.
    fs::create_symlink(victim, lock);

    auto noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/kestova-bus"), "none-link");
    ASSERT_FALSE(noBus.isConnected());
    {
        CapturedLog log;
        DesktopSingleInstance first(kApplicationId, noBus);
        ASSERT_EQ(first.claim(), DesktopSingleInstance::Role::primary);
        EXPECT_TRUE(log.contains("MacCompanionMenuBarApp: replaced a symbolic link at " + lock.string()))
            << ::testing::PrintToString(log.lines());
        // Following the link would show up here as changed contents, or in the next check as a
        // lock held on the victim.
        EXPECT_EQ(kestova::testing::readFile(victim), "precious data\n");
        EXPECT_TRUE(canLock(victim));  // the lock is on a file of its own
        EXPECT_FALSE(fs::is_symlink(lock));
        // The path now names a real file, and the first instance holds it.
        EXPECT_FALSE(canLock(lock));
        DesktopSingleInstance second(kApplicationId, noBus);
        EXPECT_EQ(second.claim(), DesktopSingleInstance::Role::secondary);
    }
    QDBusConnection::disconnectFromBus("none-link");
}

TEST(DesktopSingleInstanceTest, WithoutABusOrRuntimeDirectoryAPrivateDirectoryHoldsTheLock) {
    TemporaryHome home;
    TemporaryDirectory temporary;
    ScopedEnvironmentVariable unset("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    // With no runtime directory the fallback is a per-user name under TMPDIR: user id 1000 gives
    // "kestova-1000".
    const auto directory = temporary.path() / ("kestova-" + std::to_string(::geteuid()));

    auto noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/kestova-bus"), "none-private");
    ASSERT_FALSE(noBus.isConnected());
    {
        DesktopSingleInstance first(kApplicationId, noBus);
        ASSERT_EQ(first.claim(), DesktopSingleInstance::Role::primary);
        struct stat status {};
        // lstat() does not follow links, so a link to a directory would fail the check below.
        ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The mask keeps the set-id and sticky bits along with the permissions, so the mode must
        // be exactly 0700.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_FALSE(canLock(directory / kLockName));

        // The second one says why it ends: it has no way to reach the first.
        CapturedLog log;
        DesktopSingleInstance second(kApplicationId, noBus);
        EXPECT_EQ(second.claim(), DesktopSingleInstance::Role::secondary);
        EXPECT_FALSE(second.forwardActivate(QString()));
        // The first instance's lines came before the capture began, so these two belong to the
        // second: one from falling back to the lock, one from finding it held. The failed forward
        // adds none.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "MacCompanionMenuBarApp: no session bus; a lock file guards the single instance",
                                   "MacCompanionMenuBarApp: Kestova is already running (it holds " +
                                       (directory / kLockName).string() +
                                       "); without a session bus it cannot be asked to reopen"}));
    }
    QDBusConnection::disconnectFromBus("none-private");
}

TEST(DesktopSingleInstanceTest, AnotherUsersDirectoryCannotKeepTheCompanionFromStarting) {
    TemporaryHome home;
    TemporaryDirectory temporary;
    ScopedEnvironmentVariable unset("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    const auto directory = temporary.path() / ("kestova-" + std::to_string(::geteuid()));
    // Any user id but our own will do: 65534, or 65533 when the test itself runs as 65534.
    const uid_t stranger = ::geteuid() == 65534 ? 65533 : 65534;
    // Another user made the directory first and holds a lock file in it.
    fs::create_directory(directory);
    kestova::testing::writeFile(directory / kLockName, "");
    const int held = ::open((directory / kLockName).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock is really held, so an instance that used this file would come out as secondary.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Handing files to another user takes privileges, so an ordinary run stops here as skipped.
    if (::chown((directory / kLockName).c_str(), stranger, stranger) != 0 ||
        ::chown(directory.c_str(), stranger, stranger) != 0) {
        ::close(held);
        GTEST_SKIP() << "chown needs the superuser";
    }

    auto noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/kestova-bus"), "none-stranger");
    ASSERT_FALSE(noBus.isConnected());
    {
        CapturedLog log;
        DesktopSingleInstance instance(kApplicationId, noBus);
        // Primary despite the held lock: a directory owned by someone else is left alone and the
        // instance goes on without a lock.
        EXPECT_EQ(instance.claim(), DesktopSingleInstance::Role::primary);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "MacCompanionMenuBarApp: no session bus; a lock file guards the single instance",
                                   "MacCompanionMenuBarApp: running without a lock file: " + directory.string() +
                                       " belongs to another user (uid " + std::to_string(stranger) + ")"}));
    }
    ::close(held);
    QDBusConnection::disconnectFromBus("none-stranger");
}

// Any client of the bus may call: a flood of unknown actions leaves a few
// lines and one summary, never its text, and known actions still work.
TEST(DesktopSingleInstanceTest, AFloodOfUnknownActionsIsSummarisedInTheLog) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    auto served = connect(bus, "flooded");
    DesktopSingleInstance instance(kApplicationId, served);
    ASSERT_EQ(instance.claim(), DesktopSingleInstance::Role::primary);
    // Its tasks run on the event loop of the thread that creates it, so the summary can appear
    // only while this thread processes events.
    auto mainQueue = std::make_shared<QtMainTaskQueue>("main");
    // One second instead of the default ten, so that the window ends within the wait for the
    // summary below.
    instance.summariseUnknownActions(mainQueue, std::chrono::seconds(1));
    int known = 0;
    instance.onActivateAction = [&](const QString& action, const QString&) {
        if (action != QStringLiteral("about")) return false;
        ++known;
        return true;
    };
    CapturedLog log;
    auto caller = connect(bus, "flooder");
    constexpr int kCalls = 200;
    const int answered = whileServing([&] {
        int replies = 0;
        for (int i = 0; i < kCalls; ++i) {
            auto message = QDBusMessage::createMethodCall(kApplicationId, DesktopSingleInstance::objectPath(kApplicationId),
                                                          QStringLiteral("org.freedesktop.Application"),
                                                          QStringLiteral("ActivateAction"));
            // Call 100 is the one known action, placed well after the first five unknown ones, so
            // it shows that the flood does not hold up real requests. The empty list and map
            // complete the argument types ActivateAction expects.
            message << (i == 100 ? QStringLiteral("about") : QStringLiteral("secret-%1").arg(i)) << QVariantList()
                    << QVariantMap();
            if (caller.call(message, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage) ++replies;
        }
        return replies;
    });
    // An unknown action still gets an ordinary reply, not a D-Bus error.
    EXPECT_EQ(answered, kCalls);
    EXPECT_EQ(known, 1);
    const std::string ignored = "MacCompanionMenuBarApp: ignored an unknown desktop action";
    EXPECT_EQ(log.count(ignored), DesktopSingleInstance::kUnknownActionsLoggedInFullPerWindow);
    // Of 200 calls one is known and five are logged in full, so the summary has to say 194.
    const std::string summary = "MacCompanionMenuBarApp: " + std::to_string(kCalls - 1 - 5) +
                                " more unknown desktop actions ignored in the last 1 s";
    EXPECT_TRUE(kestova::testing::processEventsUntil([&] { return log.count(summary) == 1; }, 5000))
        << ::testing::PrintToString(log.lines());
    // Five full lines and one summary; the known action adds no line.
    EXPECT_EQ(log.lines().size(), 6u) << ::testing::PrintToString(log.lines());
    // Each unknown name starts with "secret-", so a line that quoted the caller's text would be
    // found here.
    EXPECT_TRUE(log.linesContaining("secret").empty());

    QDBusConnection::disconnectFromBus("flooded");
    QDBusConnection::disconnectFromBus("flooder");
}
