/*
 * Lifts a default input that is too quiet to a configured percentage and later writes the former
 * level back. Only a successful raise in engage() leaves a value in savedScalar_, and restore()
 * consumes it, so restore() does nothing after an engage() that changed nothing. Failures are
 * logged, not returned to the caller.
 */
#include "capture/InputVolumeSessionGuard.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/Log.h"

namespace kestova {

namespace {
const std::string kPrefix = "MacCompanionApp: input volume guard \u2014 ";
}

InputVolumeSessionGuard::InputVolumeSessionGuard(int minimumPercent, std::shared_ptr<InputVolumeControlling> controller)
    : minimumPercent_(std::clamp(minimumPercent, 0, 100)), controller_(std::move(controller)) {}

int InputVolumeSessionGuard::percentage(float scalar) {
    return static_cast<int>(std::lround(static_cast<double>(scalar) * 100.0));
}

void InputVolumeSessionGuard::engage() {
    std::lock_guard guard(lock_);
    savedScalar_.reset();
    const bool hasDevice = controller_->hasDefaultInputDevice();
    const bool supportsVolume = controller_->supportsInputVolume();
    const auto volume = controller_->inputVolume();
    // A minimum of 0 turns the guard off: nothing is written or logged.
    if (minimumPercent_ == 0) return;
    if (!hasDevice) {
        logLine(kPrefix + "no default input device");
        return;
    }
    if (!supportsVolume) {
        logLine(kPrefix + "device has no software input volume control");
        return;
    }
    if (!volume) {
        logLine(kPrefix + "failed to read input volume");
        return;
    }
    const float currentScalar = std::clamp(*volume, 0.0f, 1.0f);
    const int currentPercent = percentage(currentScalar);
    const int targetPercent = std::clamp(minimumPercent_, 0, 100);
    // Compared in whole percent: with a minimum of 50, a level of 0.496 rounds to 50 and is left
    // alone, while 0.494 rounds to 49 and is raised.
    if (currentPercent < targetPercent) {
        if (!controller_->setInputVolume(static_cast<float>(targetPercent) / 100.0f)) {
            logLine(kPrefix + "failed to set input volume to " + std::to_string(targetPercent) + "%");
            return;
        }
        // Saved only once the write succeeded, and as the scalar, so 0.333 comes back as 0.333 and
        // not as 0.33.
        savedScalar_ = currentScalar;
        logLine(kPrefix + "bumped " + std::to_string(currentPercent) + "% \u2192 " + std::to_string(targetPercent) +
                "% (will restore on session end)");
    } else {
        logLine(kPrefix + "already " + std::to_string(currentPercent) + "% (min " + std::to_string(minimumPercent_) +
                "%)");
    }
}

void InputVolumeSessionGuard::restore() {
    std::lock_guard guard(lock_);
    if (!savedScalar_) return;
    const float saved = *savedScalar_;
    // Cleared before the attempt, so a second restore() does nothing, even if this one fails.
    savedScalar_.reset();
    if (!controller_->hasDefaultInputDevice()) {
        logLine(kPrefix + "cannot restore; default input device missing");
        return;
    }
    const int savedPercent = saved >= 1.0f ? 100 : percentage(saved);
    if (controller_->setInputVolume(saved)) {
        logLine(kPrefix + "restored input volume to " + std::to_string(savedPercent) + "%");
    } else {
        logLine(kPrefix + "failed to restore input volume to " + std::to_string(savedPercent) + "%");
    }
}

}  // namespace kestova
