// The whole capture data path in one process, for an instruction count
// (valgrind --tool=callgrind): a fake audio server delivers a microphone
// (48 kHz mono, 2048-frame blocks) and system audio (48 kHz stereo,
// 1024-frame cycles) into the real pipelines, the mixer, and the WebSocket
// server's intake, which cuts 3200-byte frames. Each cycle waits until its
// mixed chunk has been framed, and the mixer's clock is the audio's own, so
// two runs of the same length do the same work. Run it for two lengths and
// divide the difference by the difference in seconds: instructions per
// audio second, start and end taken out.
//
//   data_path_cost <audio seconds> [echo-on|echo-off]

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>
#include <mutex>
#include <string>

#include "../capture/tests/FakeAudioPlatform.h"
#include "capture/AudioCapturePipeline.h"
#include "capture/MixedAudioCapturePipeline.h"
#include "capture/SystemAudioCapturePipeline.h"
#include "core/Scheduler.h"
#include "websocket/CaptureStreamIntake.h"

using namespace kestova;
using kestova::testing::FakeAudioPlatform;

namespace {

constexpr double kRate = 48000;
constexpr std::size_t kCycleFrames = 1024;
constexpr std::size_t kMicBlockFrames = 2048;
constexpr std::size_t kFrameBytes = 3200;

class NoDeviceChanges final : public AudioDeviceMonitoring {
public:
    void start() override {}
    void stop() override {}
};

class CountingReceiver final : public CaptureStreamIntake::Receiver {
public:
    void receiveFrames(std::vector<std::string>& frames) override {
        std::lock_guard guard(lock);
        for (const auto& frame : frames) bytes += frame.size();
    }
    void receiveCaptureState(CompanionNativeCaptureState) override {}
    void receiveDumpChunk(const PcmChunk&) override {}

    std::mutex lock;
    std::size_t bytes = 0;
};

// Tones whose periods divide the blocks: every block is the same, made once,
// so the count is the path's and not the tone generator's.
std::vector<float> tone(std::size_t frames, std::uint32_t channels, double hz) {
    std::vector<float> samples(frames * channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double time = static_cast<double>(frame) / kRate;
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            samples[frame * channels + channel] = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * (1 + channel) * time));
        }
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <audio seconds> [echo-on|echo-off]\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const bool echoOn = argc < 3 || std::string(argv[2]) != "echo-off";

    auto micPlatform = std::make_shared<FakeAudioPlatform>();
    auto systemPlatform = std::make_shared<FakeAudioPlatform>();
    auto& scheduler = SystemScheduler::shared();
    std::shared_ptr<AudioSampleSource> mic = AudioCapturePipeline::make(scheduler, micPlatform);
    std::shared_ptr<AudioSampleSource> system = SystemAudioCapturePipeline::make(scheduler, systemPlatform);

    // The audio's own clock: one cycle's length per system-audio cycle.
    std::atomic<std::uint64_t> nowNs{1'000'000'000};
    auto pipeline = MixedAudioCapturePipeline::make(
        scheduler, mic, [mic] { return mic; }, system, std::make_shared<NoDeviceChanges>(),
        [&nowNs] { return nowNs.load(); });
    pipeline->setEchoCancellation(echoOn);

    auto receiver = std::make_shared<CountingReceiver>();
    CaptureStreamIntake intake(scheduler.makeSerialQueue("DataPathCost.server"), nullptr, receiver);
    intake.restartFraming(kFrameBytes);

    std::mutex lock;
    std::condition_variable changed;
    std::size_t chunks = 0;
    pipeline->onSamples = [&](auto&& chunk) {
        intake.takeChunk(std::forward<decltype(chunk)>(chunk));
        std::lock_guard guard(lock);
        ++chunks;
        changed.notify_all();
    };
    pipeline->configure(AudioSampleSource::kDefaultBufferSize, 1.0f, 1.0f);
    if (!pipeline->start()) {
        std::fprintf(stderr, "the pipeline did not start\n");
        return 1;
    }

    const auto cycles = static_cast<std::size_t>(seconds * kRate / kCycleFrames);
    const AudioFormat micFormat{kRate, 1};
    const AudioFormat systemFormat{kRate, 2};
    const auto micBlock = tone(kMicBlockFrames, 1, 375);
    const auto systemCycle = tone(kCycleFrames, 2, 750);
    std::size_t awaited = 0;
    for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
        const std::size_t start = cycle * kCycleFrames;
        if (start % kMicBlockFrames == 0) micPlatform->deliver(micBlock, micFormat);
        systemPlatform->deliver(systemCycle, systemFormat);
        nowNs += static_cast<std::uint64_t>(1e9 * kCycleFrames / kRate);
        // Until this cycle's chunk is out (the first few make none while the
        // converters fill and the microphone becomes live).
        std::unique_lock guard(lock);
        if (changed.wait_for(guard, std::chrono::milliseconds(cycle < 8 ? 200 : 2000),
                             [&] { return chunks > awaited; })) {
            awaited = chunks;
        }
    }
    pipeline->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard guard(receiver->lock);
    std::printf("cycles %zu, mixed chunks %zu, framed bytes %zu\n", cycles, chunks, receiver->bytes);
    return 0;
}
