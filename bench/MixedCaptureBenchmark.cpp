// The mix against memcpy of the same bytes (the floor any per-byte pass pays),
// and the whole mixed path: source callbacks to the consumer, per audio second.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "capture/MixedAudioCapturePipeline.h"
#include "capture/SaturatingPcmMix.h"
#include "core/Scheduler.h"

using namespace kestova;

namespace {

// A fixed seed gives the same bytes in each run, so timings are compared on equal input. The cast
// keeps the low eight bits of each generated number.
std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// The argument is a size in bytes, while the mix takes a count of 16-bit samples: 640 bytes are
// 320 samples.
void BM_SaturatingMix(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto a = randomBytes(bytes, 1), b = randomBytes(bytes, 2);
    std::vector<std::uint8_t> out(bytes);
    for (auto _ : state) {
        mixSamples(a.data(), b.data(), out.data(), bytes / 2);
        // These two calls keep the compiler from dropping the writes to a buffer that is not read
        // afterwards.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts the size of one buffer, not of both inputs, so the rate can be set directly against
    // that of memcpy.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Uses the same seeds and sizes as the benchmark above, so only the mixing function differs.
void BM_SaturatingMixScalar(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto a = randomBytes(bytes, 1), b = randomBytes(bytes, 2);
    std::vector<std::uint8_t> out(bytes);
    for (auto _ : state) {
        mixSamplesScalar(a.data(), b.data(), out.data(), bytes / 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Memcpy(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto a = randomBytes(bytes, 1);
    std::vector<std::uint8_t> out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), a.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// 640 bytes is one 20 ms chunk; the larger sizes show the cache levels.
#define MIX_SIZES ->Arg(640)->Arg(4096)->Arg(65536)->Arg(1 << 20)
BENCHMARK(BM_SaturatingMix) MIX_SIZES;
BENCHMARK(BM_SaturatingMixScalar) MIX_SIZES;
BENCHMARK(BM_Memcpy) MIX_SIZES;

// A source the benchmark thread drives, as a capture thread drives a real one.
class DrivenSource final : public AudioSampleSource {
public:
    void configure(int, float, float) override {}
    bool start() override { return true; }
    void stop() override {}
    // Calls the consumer on the pushing thread, and drops the chunk while no callback is set.
    void push(const PcmChunk& chunk) {
        if (onSamples) onSamples(chunk);
    }
};

class NoDeviceChanges final : public AudioDeviceMonitoring {
public:
    void start() override {}
    void stop() override {}
};

// One audio second per iteration: 50 chunks of 20 ms from each source, until
// the consumer has all 50 mixed chunks.
void BM_MixedPathPerAudioSecond(benchmark::State& state) {
    constexpr int kChunksPerSecond = 50;
    // 640 bytes are 320 samples, or 20 ms at 16 kHz, so 50 chunks make one second.
    const auto micChunk = randomBytes(640, 3);
    const auto systemChunk = randomBytes(640, 4);
    auto mic = std::make_shared<DrivenSource>();
    auto loopback = std::make_shared<DrivenSource>();
    // The factory returns the same object as the one passed in, so a microphone the pipeline asks
    // for is still the one this benchmark pushes to.
    auto pipeline = MixedAudioCapturePipeline::make(
        SystemScheduler::shared(), mic, [mic] { return mic; }, loopback, std::make_shared<NoDeviceChanges>());

    std::mutex lock;
    std::condition_variable changed;
    std::int64_t received = 0;
    bool streaming = false;
    pipeline->onSamples = [&](const PcmChunk&) {
        std::lock_guard guard(lock);
        ++received;
        changed.notify_all();
    };
    pipeline->onCaptureStateChanged = [&](CompanionNativeCaptureState captureState) {
        std::lock_guard guard(lock);
        streaming = captureState == CompanionNativeCaptureState::streaming;
        changed.notify_all();
    };
    pipeline->start();
    {
        // Prime until the first mixed chunk: system audio active, microphone live.
        std::unique_lock guard(lock);
        while (!streaming) {
            // Both callbacks take this mutex, and std::mutex is not recursive, so it must not be
            // held while pushing: a callback on this thread would block for good.
            guard.unlock();
            loopback->push(systemChunk);
            mic->push(micChunk);
            guard.lock();
            // Waits up to 10 ms for the state change, then the loop pushes another pair.
            changed.wait_for(guard, std::chrono::milliseconds(10), [&] { return streaming; });
        }
    }
    std::int64_t expected;
    {
        std::lock_guard guard(lock);
        // Chunks that arrived while priming are the starting point: with 3 received, the first
        // iteration waits for 53 and the second for 103.
        expected = received;
    }
    for (auto _ : state) {
        for (int i = 0; i < kChunksPerSecond; ++i) {
            mic->push(micChunk);
            loopback->push(systemChunk);
        }
        expected += kChunksPerSecond;
        std::unique_lock guard(lock);
        // The iteration ends only when the consumer has its chunks, so delivery is part of the
        // measured time. There is no timeout, so each pushed pair has to yield a mixed chunk.
        changed.wait(guard, [&] { return received >= expected; });
    }
    pipeline->stop();
    // An iteration is one audio second, so the rate tells how many times faster than real time the
    // path runs: 2000 iterations in 4 s give 500.
    state.counters["audio_seconds_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall-clock time includes the waiting for the consumer, which this thread's CPU time would leave
// out.
BENCHMARK(BM_MixedPathPerAudioSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
