/*
 * Runs a blocking start as a series of attempts that a stop on another thread ends by moving the
 * generation on. start() claims the running flag and a generation under the lock, then makes its
 * attempts with the lock released, so stop() never waits for one. stop() changes only this state;
 * releasing the capture is left to its caller.
 */
#include "capture/CaptureLifecycle.h"

#include "capture/CaptureStartPause.h"
#include "core/Log.h"

#include <utility>

namespace kestova {

bool CaptureLifecycle::start(Clock& clock, const Attempt& attempt, const std::function<void()>& tearDown) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        // The flag is set before the first attempt, so a second caller gets true while the first
        // is still trying.
        if (isRunning_) return true;
        isRunning_ = true;
        generation = ++lifecycleGeneration_;
        activeGeneration_->store(generation);
    }
    if (runAttempts(clock, generation, attempt)) {
        // A stop may have landed while the attempt was succeeding; what it started is then undone
        // here.
        if (isCurrent(generation)) return true;
        tearDown();
        return false;
    }
    bool wasCurrent = false;
    {
        std::lock_guard lock(stateLock_);
        // Only the owning run may clear the flag: if this start holds generation 1, a stop makes
        // it 2 and a new start 3, clearing it would end run 3.
        wasCurrent = isRunning_ && lifecycleGeneration_ == generation;
        if (wasCurrent) {
            isRunning_ = false;
            activeGeneration_->store(0);
        }
    }
    // A start that a stop overtook ends quietly.
    if (wasCurrent) {
        tearDown();
        logLine("MacCompanionApp: " + sourceName_ + " capture start failed after retries");
    }
    return false;
}

bool CaptureLifecycle::stop() {
    std::lock_guard lock(stateLock_);
    ++lifecycleGeneration_;
    activeGeneration_->store(0);
    return std::exchange(isRunning_, false);
}

bool CaptureLifecycle::isCurrent(std::uint64_t generation) const {
    std::lock_guard lock(stateLock_);
    return isRunning_ && lifecycleGeneration_ == generation;
}

bool CaptureLifecycle::runAttempts(Clock& clock, std::uint64_t generation, const Attempt& attempt) {
    for (int attemptNumber = 1; attemptNumber <= kMaximumAttempts; ++attemptNumber) {
        if (!isCurrent(generation)) return false;
        switch (attempt(generation)) {
            case AttemptOutcome::started:
                if (attemptNumber >= 2) {
                    logLine("MacCompanionApp: " + sourceName_ + " capture start recovered on retry " +
                            std::to_string(attemptNumber));
                }
                return true;
            case AttemptOutcome::abandoned:
                return false;
            case AttemptOutcome::retry:
                break;
        }
        // No pause follows the last attempt: seven attempts ask for at most six pauses, 5.4 s.
        if (attemptNumber < kMaximumAttempts && isCurrent(generation)) {
            pauseWhile(clock, retryPause, [&] { return isCurrent(generation); });
        }
    }
    return false;
}

}  // namespace kestova
