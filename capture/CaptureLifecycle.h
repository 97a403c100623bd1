#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Clock.h"

namespace kestova {

// The start, stop and retry frame that both capturing pipelines share: a
// blocking start() of up to seven attempts 900 ms apart, a stop() that may
// come from another thread meanwhile, and a generation that every start and
// stop advance, so an attempt, a pause or a captured block of an earlier run
// learns that it is no longer wanted.
//
// Thread-safe: start() blocks its caller for seconds while stop() must be able
// to end it from any thread, so the running flag and the generation are kept
// under a lock, and mirrored for the audio thread in an atomic it reads
// without one.
class CaptureLifecycle {
public:
    enum class AttemptOutcome { started, retry, abandoned };
    using Attempt = std::function<AttemptOutcome(std::uint64_t generation)>;

    static constexpr int kMaximumAttempts = 7;
    // Between two attempts of one start.
    static constexpr std::chrono::milliseconds retryPause{900};

    // sourceName appears in the log lines: "microphone", "system audio".
    explicit CaptureLifecycle(std::string sourceName) : sourceName_(std::move(sourceName)) {}

    // Runs the attempts under a new generation: true once one has started
    // capture and it is still wanted. tearDown undoes a start that failed or
    // that a stop overtook. True at once when already running.
    bool start(Clock& clock, const Attempt& attempt, const std::function<void()>& tearDown);
    // Ends the current run: true when capture was running.
    bool stop();
    // Capture runs, under this generation.
    bool isCurrent(std::uint64_t generation) const;

    // The generation capture runs under, 0 when it does not: for the audio
    // thread, which may take no lock.
    std::shared_ptr<const std::atomic<std::uint64_t>> activeGeneration() const { return activeGeneration_; }

private:
    bool runAttempts(Clock& clock, std::uint64_t generation, const Attempt& attempt);

    const std::string sourceName_;
    mutable std::mutex stateLock_;
    bool isRunning_ = false;
    std::uint64_t lifecycleGeneration_ = 0;
    const std::shared_ptr<std::atomic<std::uint64_t>> activeGeneration_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace kestova
