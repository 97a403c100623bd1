// The pipeline on real queues and threads: sources deliver from their own
// threads, stop() and release race with deliveries and blocked starts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/MixedAudioCapturePipeline.h"
#include "core/Scheduler.h"

using namespace kestova;
using namespace std::chrono_literals;

namespace {

// Stands in for a microphone or system-audio source without capturing anything. startCalls rises
// before the sleep and startsReturned after it, so a test can tell a start still in progress (1
// and 0) from one that is over (1 and 1).
class ThreadedSource final : public AudioSampleSource {
public:
    explicit ThreadedSource(std::chrono::milliseconds startDuration = 0ms) : startDuration_(startDuration) {}

    std::atomic<int> startCalls{0};
    std::atomic<int> startsReturned{0};
    std::shared_ptr<TaskQueue> ownStartQueue;  // as a real microphone's lifecycle queue

    void configure(int, float, float) override {}
    bool start() override {
        ++startCalls;
        std::this_thread::sleep_for(startDuration_);
        ++startsReturned;
        return true;
    }
    void stop() override {}
    // Null unless a test has assigned ownStartQueue.
    std::shared_ptr<TaskQueue> startQueue() const override { return ownStartQueue; }
    // Runs the handler on the calling thread, which thereby plays the source's delivery thread.
    // With no handler set the chunk is dropped.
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
    // From the calling thread, as the real monitor reports from its own.
    void changeDefaultInput() {
        if (onDefaultInputChanged) onDefaultInputChanged();
    }
};

// The system scheduler, watched: a post to a queue with threads of its own
// (serial, concurrent, global) may start a thread on the posting thread, so
// every such post made from a task of one of its audio strands is noted.
class AudioThreadPostWatch final : public Scheduler {
public:
    // The two global queues are wrapped once and kept as members, because globalQueue() hands out
    // references that must stay valid as long as the scheduler does.
    AudioThreadPostWatch()
        : userInitiated_(std::make_shared<Watched>(*this, system().globalQueue(QualityOfService::userInitiated))),
          utility_(std::make_shared<Watched>(*this, system().globalQueue(QualityOfService::utility))) {}

    Clock& clock() override { return system().clock(); }
    std::shared_ptr<TaskQueue> makeSerialQueue(std::string label) override {
        return watched(system().makeSerialQueue(std::move(label)));
    }
    // Handed out unwrapped, so posts to a plain strand are neither counted nor noted.
    std::shared_ptr<TaskQueue> makeStrand(std::string label) override { return system().makeStrand(std::move(label)); }
    // The strand itself is not wrapped either. Its address is remembered so that note() can ask
    // whether the posting code is running on it.
    std::shared_ptr<TaskQueue> makeAudioStrand(std::string label) override {
        auto strand = system().makeAudioStrand(std::move(label));
        std::lock_guard guard(lock_);
        audioStrands_.push_back(strand.get());
        return strand;
    }
    std::shared_ptr<TaskQueue> makeConcurrentQueue(std::string label, std::size_t width) override {
        return watched(system().makeConcurrentQueue(std::move(label), width));
    }
    TaskQueue& globalQueue(QualityOfService quality) override {
        // Any quality other than userInitiated is served by the utility queue.
        return quality == QualityOfService::userInitiated ? *userInitiated_ : *utility_;
    }

    std::vector<std::string> postsFromAudioThread() const {
        std::lock_guard guard(lock_);
        return postsFromAudioThread_;
    }
    int posts() const {
        std::lock_guard guard(lock_);
        return posts_;
    }

private:
    // Reports each post to the watch, then forwards it to the real queue. owned_ keeps a queue
    // made for the caller alive; it stays empty for the global queues, which are only borrowed
    // from the system scheduler.
    class Watched final : public TaskQueue {
    public:
        Watched(AudioThreadPostWatch& watch, TaskQueue& inner, std::shared_ptr<TaskQueue> owned = {})
            : watch_(watch), inner_(inner), owned_(std::move(owned)) {}
        const std::string& label() const override { return inner_.label(); }
        void async(Task task) override {
            // Must happen here, on the posting thread: from inside the forwarded task, isCurrent()
            // would answer for the thread that runs the task instead of the one that posted it.
            watch_.note(label());
            inner_.async(std::move(task));
        }
        TaskHandle asyncAfter(std::chrono::nanoseconds delay, Task task) override {
            watch_.note(label());
            return inner_.asyncAfter(delay, std::move(task));
        }
        void sync(Task task) override {
            watch_.note(label());
            inner_.sync(std::move(task));
        }

    private:
        AudioThreadPostWatch& watch_;
        TaskQueue& inner_;
        std::shared_ptr<TaskQueue> owned_;
    };

    static Scheduler& system() { return SystemScheduler::shared(); }
    std::shared_ptr<TaskQueue> watched(std::shared_ptr<TaskQueue> queue) {
        // Refers to the queue and not to the pointer, so it stays valid once the pointer has moved
        // into the wrapper.
        auto& inner = *queue;
        return std::make_shared<Watched>(*this, inner, std::move(queue));
    }
    // Counts the post and, if the caller is inside a task of a remembered audio strand, records
    // the label of the queue posted to. Posts can come from several threads at once, hence the
    // lock around both the strand list and the results.
    void note(const std::string& label) {
        std::lock_guard guard(lock_);
        ++posts_;
        for (const auto* strand : audioStrands_) {
            if (strand->isCurrent()) postsFromAudioThread_.push_back(label);
        }
    }

    mutable std::mutex lock_;
    std::vector<const TaskQueue*> audioStrands_;
    std::vector<std::string> postsFromAudioThread_;
    int posts_ = 0;
    std::shared_ptr<Watched> userInitiated_;
    std::shared_ptr<Watched> utility_;
};

// Polls every 5 ms. The predicate is tested before the deadline, so a condition already met
// succeeds whatever the limit, and one met during the last sleep still counts.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

PcmChunk constantChunk(std::uint8_t low, std::size_t bytes) {
    PcmChunk chunk(bytes, 0);
    // Samples are 16-bit with the low byte first, and only the low byte is set: constantChunk(3,
    // 320) is 160 samples of value 3.
    for (std::size_t i = 0; i < bytes; i += 2) chunk[i] = low;
    return chunk;
}

}  // namespace

// The microphone sends samples of 1 and the system audio samples of 2, so a mixed chunk holds 1 +
// 2 = 3 and its origin can be read from its value.
TEST(MixedAudioCapturePipelineThreadsTest, StreamsFromSourceThreadsAndStopsWhileTheyDeliver) {
    auto mic = std::make_shared<ThreadedSource>();
    auto systemAudio = std::make_shared<ThreadedSource>();
    auto pipeline = MixedAudioCapturePipeline::make(
        SystemScheduler::shared(), mic, [] { return std::make_shared<ThreadedSource>(); }, systemAudio,
        std::make_shared<NoDeviceChanges>());

    // Guards the counters and the flag below, which the pipeline's callbacks write while the test
    // thread reads them.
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
            ++mixed;
        } else {
            // Microphone audio alone, a chunk of ones, would fail here, as would a chunk in which
            // only some samples are mixed.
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
        // Not an ASSERT: returning here would destroy two threads that are still joinable, which
        // terminates the process.
        EXPECT_TRUE(changed.wait_for(guard, 5s, [&] { return streaming && mixed >= 20; }));
    }

    // Both threads keep pushing during and after this call. In the 50 ms that follow each has time
    // for some twenty more chunks, and none of them may reach onSamples.
    pipeline->stop();
    std::size_t atStop;
    {
        std::lock_guard guard(lock);
        atStop = received;
    }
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
    // Waits up to 200 × 5 ms = 1 s for both starts to be entered, so that the release below falls
    // while they sleep.
    for (int i = 0; i < 200 && (systemAudio->startCalls == 0 || mic->startCalls == 0); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(systemAudio->startCalls, 1);
    ASSERT_EQ(mic->startCalls, 1);

    // Releasing must not wait for the blocked start, nor crash when it returns.
    const auto before = std::chrono::steady_clock::now();
    // The starts were seen at most a few milliseconds after they began, so nearly 300 ms of sleep
    // remain. Waiting for them would exceed the 250 ms limit.
    pipeline->stop();
    pipeline.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);

    // The test's own references keep both sources alive after the pipeline is gone, so their
    // counters can still be read once the blocked starts return.
    for (int i = 0; i < 200 && (systemAudio->startsReturned == 0 || mic->startsReturned == 0); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(systemAudio->startsReturned, 1);
    EXPECT_EQ(mic->startsReturned, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(mic->startCalls, 1) << "a start of a released pipeline goes no further";
    EXPECT_EQ(systemAudio->startCalls, 1);
}

TEST(MixedAudioCapturePipelineThreadsTest, TheAudioThreadPostsToNoQueueThatMayStartAThread) {
    AudioThreadPostWatch scheduler;
    std::mutex lock;
    std::vector<std::shared_ptr<ThreadedSource>> mics;
    // Serves both as the maker of the first microphone and as the pipeline's factory for later
    // ones. The count is therefore 1 from the outset, 2 after the device change and 3 after the
    // second start.
    auto makeMic = [&] {
        auto mic = std::make_shared<ThreadedSource>();
        mic->ownStartQueue = scheduler.makeSerialQueue("mic.start");
        std::lock_guard guard(lock);
        mics.push_back(mic);
        return mic;
    };
    auto micCount = [&] {
        std::lock_guard guard(lock);
        return mics.size();
    };
    auto systemAudio = std::make_shared<ThreadedSource>();
    auto monitor = std::make_shared<NoDeviceChanges>();
    auto pipeline = MixedAudioCapturePipeline::make(scheduler, makeMic(), makeMic, systemAudio, monitor);

    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return mics.front()->startCalls == 1 && systemAudio->startCalls == 1; }));
    // A device change replaces the microphone a second later, on the mix queue.
    monitor->changeDefaultInput();
    ASSERT_TRUE(waitFor([&] { return micCount() == 2 && mics.back()->startCalls == 1; }));
    // The device change restarts the system audio as well, but on the same object, so its count
    // goes from 1 to 2.
    EXPECT_EQ(systemAudio->startCalls, 2);
    // The next start is a full one, on the fresh microphone's own start queue.
    pipeline->stop();
    ASSERT_TRUE(pipeline->start());
    ASSERT_TRUE(waitFor([&] { return micCount() == 3 && mics.back()->startCalls == 1; }));
    pipeline->stop();

    // Without this the next check would also pass if the pipeline had posted nothing through the
    // watch.
    EXPECT_GT(scheduler.posts(), 0);
    // Compares labels instead of a count, so a failure names the queues that were posted to.
    EXPECT_EQ(scheduler.postsFromAudioThread(), std::vector<std::string>{});
}
