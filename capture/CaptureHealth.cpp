#include "capture/CaptureHealth.h"

#include <utility>

#include "capture/CaptureMixer.h"

namespace kestova {

namespace {

bool isSilentFor(const CaptureHealth::Age& age, std::chrono::nanoseconds limit) { return !age || *age > limit; }

}  // namespace

void CaptureHealth::reset() {
    attempts_ = 0;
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
        attempts_ = 0;
        result.action = Action::healthy;
        return result;
    }
    if (attempts_ >= maxRecoveryAttempts) {
        result.action = Action::exhausted;
        return result;
    }
    result.attempt = ++attempts_;
    result.action = result.systemAudioMissing ? Action::rebuildAll : Action::replaceMicrophone;
    return result;
}

bool CaptureHealth::takeRequestedRebuild() { return std::exchange(isRebuildRequested_, false); }

bool CaptureHealth::retryRebuildAfterStartFailure() {
    if (attempts_ >= maxRecoveryAttempts) return false;
    ++attempts_;
    return true;
}

}  // namespace kestova
