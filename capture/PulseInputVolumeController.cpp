/*
 * Maps the platform's default-source lookups and volume writes to plain bools and optionals, so
 * callers learn that something failed but not why.
 */
#include "capture/PulseInputVolumeController.h"

#include <algorithm>

namespace kestova {

PulseInputVolumeController::PulseInputVolumeController(std::shared_ptr<AudioPlatform> platform)
    : platform_(std::move(platform)) {}

bool PulseInputVolumeController::hasDefaultInputDevice() { return platform_->defaultSource().hasValue(); }

bool PulseInputVolumeController::supportsInputVolume() {
    auto source = platform_->defaultSource();
    return source && source->volume.has_value();
}

std::optional<float> PulseInputVolumeController::inputVolume() {
    auto source = platform_->defaultSource();
    if (!source) return std::nullopt;
    // Also empty when the source exists but reports no volume.
    return source->volume;
}

bool PulseInputVolumeController::setInputVolume(float scalar) {
    auto source = platform_->defaultSource();
    if (!source) return false;
    // Clamping caps a request of 1.4 at 1.0, the normal level; false here means the write itself
    // failed.
    return platform_->setSourceVolume(source->name, std::clamp(scalar, 0.0f, 1.0f)).hasValue();
}

}  // namespace kestova
