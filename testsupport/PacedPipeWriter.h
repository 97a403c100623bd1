#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace kestova::testing {

// A microphone on a clock of its own: writes a 48 kHz mono 16-bit stream
// into a FIFO (the file of an audio server's module-pipe-source) at
// 48000 × (1 + drift) frames per second of the monotonic clock. The stream is
// silence with a tone burst at the start of every 48000 frames, every second
// of the writer's own clock. Frames the FIFO does not take within 200 ms
// (nothing reads it) are skipped, as a real microphone's go nowhere while
// nobody records. Runs on a thread of its own until destroyed; the destructor
// returns within about 10 ms.
class PacedPipeWriter {
public:
    struct Settings {
        std::filesystem::path fifo;
        double driftPpm = 0;
        double hz = 2000;
        double amplitude = 0.25;  // of full scale
        std::chrono::milliseconds burst{100};
        // Written at once at the start, ahead of the pace.
        std::chrono::milliseconds headStart{0};
    };

    // Throws std::runtime_error when the FIFO cannot be opened.
    explicit PacedPipeWriter(Settings settings);
    ~PacedPipeWriter();
    PacedPipeWriter(const PacedPipeWriter&) = delete;
    PacedPipeWriter& operator=(const PacedPipeWriter&) = delete;

    std::uint64_t framesWritten() const { return framesWritten_.load(); }

private:
    void run();
    // Writes frames up to `until`, or as many as the FIFO takes.
    void writeUpTo(std::uint64_t until);

    const Settings settings_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> framesWritten_{0};
    std::thread thread_;
};

}  // namespace kestova::testing
