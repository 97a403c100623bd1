#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "platform/qt/TerminationSignalNotifier.h"
#include "testsupport/ProcessEventsUntil.h"

using namespace kestova;

using kestova::testing::processEventsUntil;

// Each signal that ends the app arrives on the event loop instead of ending
// the process there and then, a hang-up included.
TEST(TerminationSignalNotifierTest, InterruptTerminateAndHangUpArriveOnTheEventLoop) {
    TerminationSignalNotifier notifier;
    std::vector<int> received;
    notifier.onSignal = [&](int signal) { received.push_back(signal); };
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ASSERT_EQ(raise(signal), 0);
        ASSERT_TRUE(processEventsUntil([&] { return !received.empty() && received.back() == signal; })) << signal;
    }
    EXPECT_EQ(received, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
}
