/*
 * Drives the real CompanionRuntime through PermissionFlowCoordinator, with fakes for the services,
 * popup, alerts and launchers around it. The port has to be taken before the coordinator starts,
 * so that the first attempt to listen fails. The test thread then follows progress by polling, and
 * reads coordinator and alert state inside mainQueue->sync so that it never races with work on
 * that queue. After the release it checks the start, the single alert, the cleared notice and the
 * log, then stops the coordinator and waits for the runtime.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/CompanionRuntime.h"
#include "core/Log.h"
#include "core/SerialTaskQueue.h"
#include "permissions/PermissionFlowCoordinator.h"
#include "permissions/PermissionSnapshotBuilder.h"
#include "permissions/tests/PermissionFlowFakes.h"
#include "platform/PortHolder.h"
#include "testsupport/SecondLocalUser.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::HeldPort;
using kestova::testing::SecondLocalUser;
using kestova::testing::TemporaryDirectory;
using namespace std::chrono_literals;

namespace {

// Tests the predicate before looking at the clock, so it runs at least once and a condition that
// comes true during the last sleep still counts. It runs on the calling thread, so a predicate
// that reads queue-bound state must hop onto the queue itself.
template <class Predicate>
bool waitUntilTrue(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

// The permission flow over the real runtime, with the companion's control
// port held by another local user: one alert naming the port and its
// holder, and the companion listening soon after the holder lets go, long
// before the back-off's next try.
TEST(HeldPortStartTest, TheCompanionStartsSoonAfterAnotherUserLetsGoOfItsPort) {
    // Outside the private world the test hands itself to the helper and returns; everything below
    // runs only inside it.
    if (!SecondLocalUser::inPrivateWorld()) return SecondLocalUser::runThisTestInPrivateWorld();
    HeldPort squatter("127.0.0.1", 17778, SecondLocalUser::uid(), SecondLocalUser::gid());
    // Fatal, since with a free port the runtime would simply start and the checks below would mean
    // nothing.
    ASSERT_TRUE(squatter.isHeld());

    TemporaryDirectory bundle;
    kestova::testing::writeFile(bundle.path() / "Info.json",
              R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":true,"CompanionAllowInsecureLocalWs":true})");
    auto mainQueue = std::make_shared<SerialTaskQueue>("main");
    auto checkQueue = std::make_shared<SerialTaskQueue>("checks");
    CompanionRuntime::Options options;
    options.bundleDirectory = bundle.path();
    // The coordinator and the service fakes get this same queue, so one sync is enough to look at
    // their state in order.
    options.mainQueue = mainQueue;
    auto runtime = CompanionRuntime::create(options, SystemScheduler::shared());

    auto popup = std::make_shared<kestova::testing::FakePopup>();
    auto alerts = std::make_shared<kestova::testing::FakeAlertPresenter>();
    PermissionFlowCoordinator::Collaborators c;
    c.runtime = runtime;
    c.microphoneService = std::make_shared<kestova::testing::FakeMicrophoneService>(mainQueue);
    c.systemAudioService = std::make_shared<kestova::testing::FakeSystemAudioService>(mainQueue);
    c.secureConnectionService = std::make_shared<kestova::testing::FakeSecureConnectionService>(mainQueue);
    c.settingsOpener = std::make_shared<kestova::testing::FakeSettingsOpener>();
    c.popupController = popup;
    c.statusBarPresenter = std::make_shared<kestova::testing::FakeStatusBar>();
    c.snapshotBuilder = std::make_shared<PermissionSnapshotBuilder>(Bundle(bundle.path()));
    c.alertPresenter = alerts;
    c.appRelauncher = std::make_shared<kestova::testing::FakeRelauncher>();
    c.webAppLauncher = std::make_shared<kestova::testing::FakeWebAppLauncher>();
    c.bundleDirectory = bundle.path();
    c.mainQueue = mainQueue;
    c.checkQueue = checkQueue;
    // Probes the loopback address, the same one the squatter holds.
    c.isPortHeld = [](std::uint16_t port) { return isPortHeld(boost::asio::ip::address_v4::loopback(), port); };
    PermissionFlowTiming timing;
    // Short enough that a freed port is noticed well inside the one-second bound checked after the
    // release.
    timing.heldPortCheckInterval = 100ms;
    auto coordinator = PermissionFlowCoordinator::create(std::move(c), timing);

    // Capturing begins before the start, so the count of "server started" lines at the end covers
    // the whole run.
    CapturedLog log;
    mainQueue->sync([&] { coordinator->start(); });
    const std::string user = "user " + SecondLocalUser::name();
    ASSERT_TRUE(waitUntilTrue([&] {
        std::optional<std::string> notice;
        mainQueue->sync([&] { notice = coordinator->connectionNotice(); });
        return notice == "Waiting for port 17778, held by " + user + ". Kestova tries again in 1 s.";
    })) << ::testing::PrintToString(log.lines());
    // Let a back-off try or two fail while the port stays held.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(runtime->isRunning());

    squatter.release();
    // Taken once release() has returned, so the bound covers noticing the free port and starting:
    // a check every 100 ms, plus up to 20 ms of polling here.
    const auto released = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntilTrue([&] { return runtime->isRunning(); })) << ::testing::PrintToString(log.lines());
    EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
    mainQueue->sync([&] {
        // The attempts that failed during the 1.5 s pause must not have added further alerts.
        EXPECT_EQ(alerts->messages.size(), 1u);
        EXPECT_EQ(alerts->messages.front(), "Kestova could not listen on port 17778 of 127.0.0.1: it is held by " + user +
                                                ". Quit the program that uses port 17778, or ask its user to. Kestova "
                                                "starts by itself as soon as the port is free.");
    });
    EXPECT_TRUE(waitUntilTrue([&] {
        // Starts with a value, so an empty notice can only have come from the coordinator.
        std::optional<std::string> notice{"unset"};
        mainQueue->sync([&] { notice = coordinator->connectionNotice(); });
        return !notice;
    }));
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: Local control server started on http://127.0.0.1:17778"), 1u);
    // Stopping happens on the main queue, but the wait stays on the test thread, and both come
    // before the queues and the bundle folder go out of scope.
    mainQueue->sync([&] { coordinator->stop(); });
    runtime->waitUntilIdle();
}
