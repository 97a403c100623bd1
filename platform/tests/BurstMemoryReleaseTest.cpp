#include <gtest/gtest.h>

#include "core/VirtualScheduler.h"
#include "platform/BurstMemoryRelease.h"

using namespace kestova;
using namespace std::chrono_literals;

// The release follows the end of a burst, after the settle time, once per
// burst; ordinary traffic never triggers it.
TEST(BurstMemoryReleaseTest, ReleasesOnceAfterABurstDrains) {
    VirtualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("q");
    int releases = 0;
    auto release = BurstMemoryRelease::create(queue, /*idleConnections=*/1, [&] { ++releases; });
    auto report = [&](std::size_t open) {
        queue->async([&, open] { release->connectionsChanged(open); });
        scheduler.runUntilIdle();
    };

    // A streaming client and a few requests: no burst.
    for (std::size_t open : {1, 2, 3, 1, 0}) report(open);
    scheduler.advanceBy(10s);
    EXPECT_EQ(releases, 0);

    // A flood of 40 drains to the one streaming client.
    for (std::size_t open = 1; open <= 40; ++open) report(open);
    for (std::size_t open = 40; open-- > 1;) report(open);
    scheduler.advanceBy(2999ms);
    EXPECT_EQ(releases, 0);
    scheduler.advanceBy(1ms);
    EXPECT_EQ(releases, 1);

    scheduler.advanceBy(10s);
    report(0);
    scheduler.advanceBy(10s);
    EXPECT_EQ(releases, 1);

    // A burst that starts again within the settle time waits for its own end.
    report(10);
    report(1);
    scheduler.advanceBy(1s);
    report(12);
    scheduler.advanceBy(2s);
    EXPECT_EQ(releases, 1);
    report(0);
    scheduler.advanceBy(3s);
    EXPECT_EQ(releases, 2);
}
