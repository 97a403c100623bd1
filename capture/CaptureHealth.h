#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestova {

// Recovery attempts since the last healthy check.
struct CaptureRecoveryBudget {
    int attempts = 0;
    int maxAttempts = 7;
};

// The health bookkeeping of a running mixed capture. A check every
// healthCheckInterval judges the sources by how long ago they last delivered: a
// microphone that stopped delivering is replaced, a system audio that
// stalled gets both sources rebuilt, within a budget of maxRecoveryAttempts
// that a healthy check fills again. A change of the default devices, or a
// source whose stream died, asks for a rebuild of both sources
// sourceRefreshDebounce after the last such event; while a lost stream is being
// rebuilt, a failed start round is tried again within the same budget.
//
// A plain value with no queue, clock or thread: its owner serialises the
// calls, runs the timers, and passes in the time of each event (monotonic
// nanoseconds; a time of 0 counts as no time at all) and the sources' ages.
class CaptureHealth {
public:
    using TimeNs = std::uint64_t;
    using Age = std::optional<std::chrono::nanoseconds>;

    // Between the health checks of a running capture.
    static constexpr std::chrono::seconds healthCheckInterval{5};
    // A source that has not delivered for longer than this is missing.
    static constexpr std::chrono::seconds sourceSilenceLimit{8};
    // Freshly (re)started sources get this long to deliver before a check
    // judges them.
    static constexpr std::chrono::seconds restartSettleTime{7};
    // A burst of device changes or lost streams leads to one rebuild this
    // long after the last of them.
    static constexpr std::chrono::milliseconds sourceRefreshDebounce{1000};
    static constexpr int maxRecoveryAttempts = CaptureRecoveryBudget{}.maxAttempts;

    // Without a system-audio source only the microphone is judged.
    explicit CaptureHealth(bool hasSystemAudioSource) : hasSystemAudioSource_(hasSystemAudioSource) {}

    // Start and stop: the budget full, no restart seen, no rebuild asked for.
    void reset();
    // The sources (re)started at `now`.
    void noteRestart(TimeNs now) { lastRestartTime_ = now; }

    struct Check {
        enum class Action {
            // The sources restarted too recently to be judged.
            settling,
            // Both delivered: the budget is full again.
            healthy,
            // The microphone alone is missing: a fresh one replaces it.
            replaceMicrophone,
            // The system audio is missing: both sources are rebuilt.
            rebuildAll,
            // Missing again with the budget spent: the capture has failed.
            exhausted,
        };
        Action action = Action::healthy;
        bool microphoneMissing = false;
        bool systemAudioMissing = false;
        // The attempt a recovery takes, from 1 to maxRecoveryAttempts.
        int attempt = 0;
    };
    // The periodic check at `now`, given how long ago each source last
    // delivered (absent: not since its restart). A recovery takes an attempt.
    Check check(TimeNs now, Age microphoneAge, Age systemAudioAge);

    // A device change or a lost stream: a rebuild is due when the debounce
    // timer (restarted by the owner) fires.
    void requestRebuild() { isRebuildRequested_ = true; }
    // When the debounce timer fires: whether a rebuild was asked for since
    // the last one; forgets the request.
    bool takeRequestedRebuild();
    // A start round failed while a lost stream was being rebuilt: whether to
    // try again, taking an attempt from the budget.
    bool retryRebuildAfterStartFailure();

    int attempts() const { return captureRecoveryBudget_.attempts; }

private:
    const bool hasSystemAudioSource_;
    CaptureRecoveryBudget captureRecoveryBudget_;
    std::optional<TimeNs> lastRestartTime_;
    bool isRebuildRequested_ = false;
};

}  // namespace kestova
