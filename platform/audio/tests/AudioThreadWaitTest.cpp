// Waits for an audio thread that the test keeps busy: a limit that passes is
// reported with what was waited for, and the work handed over still runs,
// safely, once the thread is free; a record stream on a private audio server
// whose destructor gave up waiting is silenced and disconnected later.

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "platform/audio/AudioThreadBridge.h"
#include "platform/audio/PulseAudioPlatform.h"
#include "testsupport/PulseAudioDaemon.h"

namespace kestova {
namespace {

using namespace std::chrono_literals;

// An audio thread of the test's own, which it can hold busy until released.
class BusyAudioThread {
public:
    BusyAudioThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~BusyAudioThread() {
        release();
        work_.reset();
        thread_.join();
    }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Occupies the thread with a task that waits for release().
    void hold() {
        boost::asio::post(io_, [released = released_] { released.wait(); });
    }
    void release() {
        if (!releasedOnce_.exchange(true)) releaser_.set_value();
    }
    // Waits (bounded) for every task posted so far to have run.
    bool drain() {
        auto drained = std::make_shared<std::promise<void>>();
        auto done = drained->get_future();
        boost::asio::post(io_, [drained] { drained->set_value(); });
        return done.wait_for(10s) == std::future_status::ready;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::promise<void> releaser_;
    std::shared_future<void> released_ = releaser_.get_future().share();
    std::atomic<bool> releasedOnce_{false};
    std::thread thread_;
};

TEST(AudioThreadBridgeTest, ACallThatOutlastsTheLimitNamesWhatItWaitedForAndIsCancelledOnTheAudioThread) {
    BusyAudioThread audio;
    AudioThreadBridge bridge(audio.executor(), 1ms);
    audio.hold();
    std::atomic<bool> started{false};
    std::atomic<bool> cancelledOnAudioThread{false};

    auto answer = bridge.call<int>("the test's answer", [&](const std::shared_ptr<PendingCall<int>>& pending) {
        started = true;
        pending->cancel = [&] { cancelledOnAudioThread = bridge.onAudioThread(); };
    });

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, PA_ERR_TIMEOUT);
    EXPECT_EQ(answer.error().message, "timed out after 1 ms waiting for the test's answer");
    EXPECT_FALSE(answer.error().accessDenied);
    EXPECT_FALSE(started);
    audio.release();
    ASSERT_TRUE(audio.drain());
    EXPECT_TRUE(started);
    EXPECT_TRUE(cancelledOnAudioThread);
}

TEST(AudioThreadBridgeTest, AnAnswerAfterTheLimitIsDroppedAndTheCallerKeepsTheTimeout) {
    BusyAudioThread audio;
    AudioThreadBridge bridge(audio.executor(), 1ms);
    audio.hold();
    std::atomic<bool> lateAnswerTaken{true};

    auto answer = bridge.call<int>("a late answer", [&](const std::shared_ptr<PendingCall<int>>& pending) {
        lateAnswerTaken = pending->finish(42);
    });

    audio.release();
    ASSERT_TRUE(audio.drain());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "timed out after 1 ms waiting for a late answer");
    EXPECT_FALSE(lateAnswerTaken);
}

TEST(AudioThreadBridgeTest, WorkThatOutlastsTheLimitIsLoggedAndStillRunsWithWhatItOwns) {
    CapturedLog log;
    BusyAudioThread audio;
    AudioThreadBridge bridge(audio.executor(), 1ms);
    audio.hold();
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watched = owned;
    std::atomic<int> seen{-1};

    const bool finished = bridge.runAndWait("the test's teardown", [owned = std::move(owned), &seen] { seen = ++*owned; });

    EXPECT_FALSE(finished);
    EXPECT_EQ(log.linesContaining("the test's teardown"),
              std::vector<std::string>{
                  "MacCompanionApp: timed out after 1 ms waiting for the test's teardown on the audio thread; left to run there"});
    EXPECT_FALSE(watched.expired());  // the task keeps it for when it runs
    audio.release();
    ASSERT_TRUE(audio.drain());
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(watched.expired());
}

TEST(AudioThreadBridgeTest, OnTheAudioThreadACallFailsAtOnceAndWorkRunsInPlace) {
    BusyAudioThread audio;
    AudioThreadBridge bridge(audio.executor(), 10s);
    auto outcome = std::make_shared<std::promise<std::pair<std::string, bool>>>();
    auto reported = outcome->get_future();

    boost::asio::post(audio.executor(), [&bridge, outcome] {
        auto answer = bridge.call<int>("a call from the audio thread", [](const auto& pending) { pending->finish(1); });
        bool ranInPlace = false;
        const bool finished = bridge.runAndWait("work on the audio thread", [&ranInPlace] { ranInPlace = true; });
        outcome->set_value({answer ? std::string("answered") : answer.error().message, finished && ranInPlace});
    });

    ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
    auto [message, ranInPlace] = reported.get();
    EXPECT_EQ(message, "audio server call on the audio thread");
    EXPECT_TRUE(ranInPlace);
}

// The lines of `pactl list short source-outputs`: the server's record streams.
std::size_t recordStreamCount(testing::PulseAudioDaemon& daemon) {
    auto listed = daemon.pactl({"list", "short", "source-outputs"});
    if (!listed) return static_cast<std::size_t>(-1);
    std::size_t lines = 0;
    for (char c : *listed) lines += c == '\n' ? 1 : 0;
    return lines;
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(PulseRecordStreamWaitTest, ADestructorThatOutlastsTheLimitSilencesTheStreamAndLeavesItsDisconnectToTheAudioThread) {
    testing::PulseAudioDaemon daemon;
    BusyAudioThread audio;
    // Long enough for the calls that set the stream up on a loaded machine.
    auto platform = std::make_shared<PulseAudioPlatform>(audio.executor(), 2000ms);
    const auto othersRecording = recordStreamCount(daemon);
    auto monitor = platform->defaultSinkMonitor();
    ASSERT_TRUE(monitor) << monitor.error().message;
    auto stream = platform->createRecordStream(monitor->name, monitor->format, 512);
    ASSERT_TRUE(stream) << stream.error().message;
    std::atomic<int> blocks{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> blocksAfterDestruction{0};
    auto started = (*stream)->start(
        [&](auto&&...) {
            ++blocks;
            if (destroyed) ++blocksAfterDestruction;
        },
        [](const AudioPlatformError&) {});
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(waitUntil([&] { return blocks > 0; }));
    ASSERT_EQ(recordStreamCount(daemon), othersRecording + 1);
    CapturedLog log;

    audio.hold();
    stream->reset();
    destroyed = true;

    EXPECT_EQ(log.linesContaining("disconnect"),
              std::vector<std::string>{"MacCompanionApp: timed out after 2000 ms waiting for the record stream's "
                                       "disconnect on the audio thread; left to run there"});
    // Audio went on arriving at the server meanwhile.
    std::this_thread::sleep_for(100ms);
    audio.release();
    ASSERT_TRUE(audio.drain());
    EXPECT_TRUE(waitUntil([&] { return recordStreamCount(daemon) == othersRecording; }));
    EXPECT_EQ(blocksAfterDestruction, 0);
}

}  // namespace
}  // namespace kestova
