#include "testsupport/PacedPipeWriter.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kestova::testing {

namespace {

constexpr std::uint64_t kWriterRate = 48000;
constexpr std::uint64_t kWriterBlockFrames = 240;  // 5 ms

double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

PacedPipeWriter::PacedPipeWriter(Settings settings) : settings_(std::move(settings)) {
    // Non-blocking, so that a server that stops reading never holds the
    // thread past its stop.
    fd_ = ::open(settings_.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + settings_.fifo.string() + ": " + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

PacedPipeWriter::~PacedPipeWriter() {
    stopping_.store(true);
    thread_.join();
    ::close(fd_);
}

void PacedPipeWriter::run() {
    const double rate = static_cast<double>(kWriterRate) * (1 + settings_.driftPpm / 1e6);
    const auto headStart = static_cast<std::uint64_t>(settings_.headStart.count()) * kWriterRate / 1000;
    const double started = monotonicSeconds();
    timespec wake{};
    ::clock_gettime(CLOCK_MONOTONIC, &wake);
    while (!stopping_.load()) {
        const auto due = headStart + static_cast<std::uint64_t>((monotonicSeconds() - started) * rate);
        writeUpTo(due);
        // Frames the FIFO would not take (nothing reads it yet) go nowhere,
        // as a real microphone's do, rather than in a burst later.
        if (due > framesWritten_.load() + kWriterRate / 5) framesWritten_.store(due);
        wake.tv_nsec += 5'000'000;
        if (wake.tv_nsec >= 1'000'000'000) {
            wake.tv_nsec -= 1'000'000'000;
            ++wake.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
}

void PacedPipeWriter::writeUpTo(std::uint64_t until) {
    const double step = 2 * M_PI * settings_.hz / static_cast<double>(kWriterRate);
    const auto burstFrames = static_cast<std::uint64_t>(settings_.burst.count()) * kWriterRate / 1000;
    std::vector<std::int16_t> block;
    while (framesWritten_.load() < until && !stopping_.load()) {
        const std::uint64_t first = framesWritten_.load();
        const std::uint64_t count = std::min(kWriterBlockFrames, until - first);
        block.resize(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t inSecond = (first + i) % kWriterRate;
            const double value = settings_.amplitude * 32767 * std::sin(step * static_cast<double>(inSecond));
            block[i] = inSecond < burstFrames ? static_cast<std::int16_t>(std::lround(value)) : 0;
        }
        const ssize_t written = ::write(fd_, block.data(), count * sizeof(std::int16_t));
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // full (or gone): the next round tries again
        }
        // A pipe takes whole writes of up to PIPE_BUF bytes: 5 ms is 480.
        framesWritten_.fetch_add(static_cast<std::uint64_t>(written) / sizeof(std::int16_t));
    }
}

}  // namespace kestova::testing
