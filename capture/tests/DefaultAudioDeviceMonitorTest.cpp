/*
 * Checks how DefaultAudioDeviceMonitor turns the server's reports of its default devices into
 * input and output callbacks. A report goes from the fake platform to the scheduler's queue and
 * takes effect once that runs, which lets a test place a stop, a new start or the monitor's
 * release between the two. The first report after a start is the baseline, and later ones call
 * back only for the device that differs. Refused and lost subscriptions are followed through the
 * log and the platform's counts.
 */
#include "capture/DefaultAudioDeviceMonitor.h"

#include <gtest/gtest.h>

#include "capture/tests/FakeAudioPlatform.h"
#include "core/Log.h"
#include "core/VirtualScheduler.h"

namespace kestova {
namespace {

using testing::FakeAudioPlatform;

class DefaultAudioDeviceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        monitor->onDefaultInputChanged = [this] { ++inputChanges; };
        monitor->onDefaultOutputChanged = [this] { ++outputChanges; };
    }

    // One full round from server to callback. Without the last step the report would still be
    // queued and the counters unchanged.
    void change(DefaultAudioDevices devices) {
        platform->setDevices(std::move(devices));
        platform->serverChanged();
        scheduler.runUntilIdle();
    }

    CapturedLog log;
    VirtualScheduler scheduler;
    std::shared_ptr<FakeAudioPlatform> platform = std::make_shared<FakeAudioPlatform>();
    // Has to come after scheduler and platform: members are initialized in the order of their
    // declaration, and this one uses both.
    std::shared_ptr<DefaultAudioDeviceMonitor> monitor = DefaultAudioDeviceMonitor::make(scheduler, platform);
    int inputChanges = 0;
    int outputChanges = 0;
};

TEST_F(DefaultAudioDeviceMonitorTest, CallsTheCallbackOfTheDeviceThatChanged) {
    monitor->start();
    // A second start while running must not subscribe again.
    monitor->start();
    scheduler.runUntilIdle();
    EXPECT_EQ(platform->subscriptions(), 1);

    change({"mic", "speaker"});  // another server event, defaults unchanged
    EXPECT_EQ(inputChanges + outputChanges, 0);
    change({"mic", "headphones"});
    EXPECT_EQ(outputChanges, 1);
    EXPECT_EQ(inputChanges, 0);
    change({"headset", "headphones"});
    EXPECT_EQ(inputChanges, 1);
    EXPECT_EQ(outputChanges, 1);

    monitor->stop();
    EXPECT_EQ(platform->liveSubscriptions(), 0);
    // The stop destroyed the subscription, which cleared the platform's handler, so this report
    // goes nowhere.
    change({"mic", "speaker"});
    EXPECT_EQ(inputChanges, 1);
    EXPECT_EQ(outputChanges, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DefaultAudioDeviceMonitorTest, EachStartComparesAgainstItsSubscriptionsFirstReport) {
    platform->setDevices({"headset", "headphones"});
    monitor->start();
    scheduler.runUntilIdle();
    EXPECT_EQ(inputChanges + outputChanges, 0) << "the defaults a start finds are no change";
    change({"headset", "speaker"});
    EXPECT_EQ(outputChanges, 1);

    // Changed while stopped: the next start takes them as they are.
    monitor->stop();
    // Both names differ from the last ones seen, headset and speaker. Comparing with those would
    // call both callbacks.
    platform->setDevices({"mic", "headphones"});
    monitor->start();
    scheduler.runUntilIdle();
    EXPECT_EQ(inputChanges, 0);
    EXPECT_EQ(outputChanges, 1);
    change({"mic", "speaker"});
    EXPECT_EQ(outputChanges, 2);
}

TEST_F(DefaultAudioDeviceMonitorTest, AReportOfAnEarlierStartIsIgnored) {
    monitor->start();
    scheduler.runUntilIdle();
    platform->setDevices({"mic", "headphones"});
    // The old subscription's report is still queued when a new start begins.
    platform->serverChanged();
    monitor->stop();
    // If the queued report with headphones were taken as the new start's baseline, speaker would
    // then look like an output change.
    platform->setDevices({"mic", "speaker"});
    monitor->start();
    scheduler.runUntilIdle();
    EXPECT_EQ(inputChanges + outputChanges, 0);
    // Shows that the second start still listens and has speaker as its baseline.
    change({"mic", "headphones"});
    EXPECT_EQ(outputChanges, 1);
}

TEST_F(DefaultAudioDeviceMonitorTest, StopWithoutStartAndEventsAfterReleaseDoNothing) {
    monitor->stop();
    EXPECT_EQ(platform->subscriptions(), 0);
    monitor->start();
    scheduler.runUntilIdle();
    // Both names differ from the baseline, so a report that was still handled would raise both
    // counters.
    platform->setDevices({"other", "other"});
    // The event reaches the queue, but the monitor is gone by the time it runs.
    platform->serverChanged();
    monitor.reset();
    scheduler.runUntilIdle();
    EXPECT_EQ(inputChanges + outputChanges, 0);
    EXPECT_EQ(platform->liveSubscriptions(), 0);
}

TEST_F(DefaultAudioDeviceMonitorTest, UnreachableServerIsLoggedForEachDefault) {
    platform->failSubscription = true;
    monitor->start();
    // One refused subscription gives a line for each default; the 6 is the code the fake platform
    // returns.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "MacCompanionApp: failed to observe default input device changes: 6",
                               "MacCompanionApp: failed to observe default output device changes: 6",
                               "MacCompanionApp: failed to observe default system output device changes: 6",
                           }));
    // A later start tries again.
    monitor->stop();
    platform->failSubscription = false;
    monitor->start();
    EXPECT_EQ(platform->liveSubscriptions(), 1);
}

TEST_F(DefaultAudioDeviceMonitorTest, ASubscriptionLostWithTheServerIsMadeAgainOnceItAnswers) {
    using namespace std::chrono_literals;
    monitor->start();
    scheduler.runUntilIdle();
    const std::string lost = "MacCompanionApp: lost the audio server's device change events; subscribing again";
    const std::string again = "MacCompanionApp: observing default device changes again";

    // The server goes away and stays away for 2.5 s.
    platform->failSubscription = true;
    platform->loseSubscription();
    scheduler.runUntilIdle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{lost});
    EXPECT_EQ(platform->liveSubscriptions(), 0);
    scheduler.advanceBy(2500ms);
    // A refused try returns before the platform counts it, so the count stays at that of the first
    // start.
    EXPECT_EQ(platform->subscriptions(), 1);

    // It comes back with another default sink: the retry subscribes and
    // reports the change nobody heard while it was away.
    platform->failSubscription = false;
    platform->setDevices({"mic", "headphones"});
    scheduler.advanceBy(1s);
    // The tries that failed in between add no lines: an outage is logged at its start and at its
    // end.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{lost, again}));
    EXPECT_EQ(platform->liveSubscriptions(), 1);
    // Unlike a stop and a start, a renewed subscription keeps the old baseline, so speaker to
    // headphones counts as a change.
    EXPECT_EQ(outputChanges, 1);
    EXPECT_EQ(inputChanges, 0);
    change({"headset", "headphones"});
    EXPECT_EQ(inputChanges, 1);

    // A loss after stop() starts nothing.
    platform->failSubscription = true;
    platform->loseSubscription();
    // Comes before the scheduler runs again, so the loss is neither logged nor followed by a new
    // subscription.
    monitor->stop();
    scheduler.advanceBy(5s);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(platform->subscriptions(), 2);
}

}  // namespace
}  // namespace kestova
