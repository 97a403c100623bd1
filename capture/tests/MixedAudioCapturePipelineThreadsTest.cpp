// The pipeline on real queues and threads: sources deliver from their own
// threads, stop() and release race with deliveries and blocked starts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/MixedAudioCapturePipeline.h"
#include "core/Scheduler.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

// Stands in for a real capture in both tests. push() runs onSamples on whichever thread calls it,
// and start() can be made to block, so a test decides which thread delivers and how long a start
// takes.
class ThreadedSource final : public AudioSampleSource {
public:
    explicit ThreadedSource(std::chrono::milliseconds startDuration = 0ms) : startDuration_(startDuration) {}

    // Raised before the sleep in start(), while startsReturned is raised after it, so 1 and 0 mean
    // a start is still blocked. Both are atomic because the test polls them while start() may be
    // running on another thread.
    std::atomic<int> startCalls{0};
    std::atomic<int> startsReturned{0};

    void configure(int, float, float) override {}
    bool start() override {
        ++startCalls;
        std::this_thread::sleep_for(startDuration_);
        ++startsReturned;
        return true;
    }
    void stop() override {}
    void push(const PcmChunk& chunk) {
        if (onSamples) onSamples(chunk);
    }

private:
    std::chrono::milliseconds startDuration_;
};

class NoDeviceChanges final : public AudioDeviceMonitoring {
public:
    void start() override {}
    void stop() override {}
};

// Sets only the even bytes, the low halves of the 16-bit samples: constantChunk(3, 320) is 160
// samples of value 3.
PcmChunk constantChunk(std::uint8_t low, std::size_t bytes) {
    PcmChunk chunk(bytes, 0);
    for (std::size_t i = 0; i < bytes; i += 2) chunk[i] = low;
    return chunk;
}

}  // namespace

TEST(MixedAudioCapturePipelineThreadsTest, StreamsFromSourceThreadsAndStopsWhileTheyDeliver) {
    auto mic = std::make_shared<ThreadedSource>();
    auto systemAudio = std::make_shared<ThreadedSource>();
    auto pipeline = MixedAudioCapturePipeline::make(
        SystemScheduler::shared(), mic, [] { return std::make_shared<ThreadedSource>(); }, systemAudio,
        std::make_shared<NoDeviceChanges>());

    std::mutex lock;
    std::condition_variable changed;
    std::size_t received = 0;
    std::size_t mixed = 0;
    bool streaming = false;
    pipeline->onSamples = [&](const PcmChunk& chunk) {
        std::lock_guard guard(lock);
        // The two threads do not keep pace exactly: a chunk the microphone has
        // not caught up with is system audio alone.
        if (chunk == constantChunk(3, 320)) {
            // Microphone samples of 1 and system samples of 2 add up to 3, so this chunk holds
            // both sources throughout.
            ++mixed;
        } else {
            // A chunk of microphone alone, or one mixed only in part, matches neither pattern and
            // fails here.
            EXPECT_EQ(chunk, constantChunk(2, 320));
        }
        ++received;
        changed.notify_all();
    };
    pipeline->onCaptureStateChanged = [&](CompanionNativeCaptureState state) {
        std::lock_guard guard(lock);
        streaming = state == CompanionNativeCaptureState::streaming;
        changed.notify_all();
    };
    ASSERT_TRUE(pipeline->start());

    std::atomic<bool> delivering{true};
    std::thread micThread([&] {
        while (delivering) {
            mic->push(constantChunk(1, 320));
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread systemAudioThread([&] {
        while (delivering) {
            systemAudio->push(constantChunk(2, 320));
            std::this_thread::sleep_for(2ms);
        }
    });
    {
        std::unique_lock guard(lock);
        // The wait gives up the lock while it sleeps, which lets the callbacks in. The guard's
        // scope ends before stop(), so a callback still running then can take the lock and finish.
        EXPECT_TRUE(changed.wait_for(guard, 5s, [&] { return streaming && mixed >= 20; }));
    }

    pipeline->stop();
    std::size_t atStop;
    {
        std::lock_guard guard(lock);
        atStop = received;
    }
    // Both threads go on pushing during this sleep, up to about 25 chunks each at one every 2 ms,
    // so a delivery that got past stop() would show in the count.
    std::this_thread::sleep_for(50ms);
    delivering = false;
    micThread.join();
    systemAudioThread.join();
    std::lock_guard guard(lock);
    EXPECT_EQ(received, atStop) << "nothing is delivered after stop()";
}

TEST(MixedAudioCapturePipelineThreadsTest, ReleasedWhileASourceStartBlocks) {
    // Both sources start side by side, and both block.
    auto mic = std::make_shared<ThreadedSource>(300ms);
    auto systemAudio = std::make_shared<ThreadedSource>(300ms);
    auto pipeline = MixedAudioCapturePipeline::make(
        SystemScheduler::shared(), mic, [] { return std::make_shared<ThreadedSource>(); }, systemAudio,
        std::make_shared<NoDeviceChanges>());
    ASSERT_TRUE(pipeline->start());
    // Gives both starts up to a second to be entered. The loop also ends when time runs out, so
    // the assertions below decide.
    for (int i = 0; i < 200 && (systemAudio->startCalls == 0 || mic->startCalls == 0); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(systemAudio->startCalls, 1);
    ASSERT_EQ(mic->startCalls, 1);

    // Releasing must not wait for the blocked start, nor crash when it returns.
    const auto before = std::chrono::steady_clock::now();
    pipeline->stop();
    pipeline.reset();
    // The limit is below the 300 ms a start takes, so waiting for one that has only just begun
    // would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);

    // The test still holds both sources, so their counters can be read after the pipeline is gone.
    for (int i = 0; i < 200 && (systemAudio->startsReturned == 0 || mic->startsReturned == 0); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(systemAudio->startsReturned, 1);
    EXPECT_EQ(mic->startsReturned, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(mic->startCalls, 1) << "a start of a released pipeline goes no further";
    EXPECT_EQ(systemAudio->startCalls, 1);
}
