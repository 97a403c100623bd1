#include "capture/CaptureHealth.h"

#include <utility>

#include "capture/CaptureMixer.h"

namespace kestova {

namespace {

bool isSilentFor(const CaptureHealth::Age& age, std::chrono::nanoseconds limit) { return !age || *age > limit; }

}  // namespace

void CaptureHealth::reset() {
    captureRecoveryBudget_.attempts = 0;
    lastRestartTime_.reset();
    isRebuildRequested_ = false;
}

CaptureHealth::Check CaptureHealth::check(TimeNs now, Age microphoneAge, Age systemAudioAge) {
    using Action = Check::Action;
    if (const auto sinceRestart = CaptureMixer::ageOf(lastRestartTime_, now);
        sinceRestart && *sinceRestart < restartSettleTime) {
        return {.action = Action::settling};
    }
    Check result{.microphoneMissing = isSilentFor(microphoneAge, sourceSilenceLimit),
                 .systemAudioMissing = hasSystemAudioSource_ && isSilentFor(systemAudioAge, sourceSilenceLimit)};
    if (!result.microphoneMissing && !result.systemAudioMissing) {
        captureRecoveryBudget_.attempts = 0;
        result.action = Action::healthy;
        return result;
    }
    auto& budget = captureRecoveryBudget_;
    if (budget.attempts >= budget.maxAttempts) {
        result.action = Action::exhausted;
        return result;
    }
    result.attempt = ++budget.attempts;
    result.action = result.systemAudioMissing ? Action::rebuildAll : Action::replaceMicrophone;
    return result;
}

bool CaptureHealth::takeRequestedRebuild() { return std::exchange(isRebuildRequested_, false); }

bool CaptureHealth::retryRebuildAfterStartFailure() {
    auto& budget = captureRecoveryBudget_;
    if (budget.attempts >= budget.maxAttempts) return false;
    ++budget.attempts;
    return true;
}

}  // namespace kestova
