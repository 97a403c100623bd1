#include "capture/CaptureMixer.h"

#include <algorithm>

#include "capture/SaturatingPcmMix.h"

namespace kestova {

namespace {

std::optional<std::chrono::nanoseconds> ageOf(const std::optional<CaptureMixer::TimeNs>& time,
                                              CaptureMixer::TimeNs now) {
    if (!time || *time == 0) return std::nullopt;
    return std::chrono::nanoseconds(now > *time ? now - *time : 0);
}

std::size_t wholeSampleBytes(std::size_t bytes) { return bytes & ~std::size_t{1}; }

bool holdsNonZeroSample(const PcmChunk& chunk, std::size_t bytes) {
    return std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes),
                       [](std::uint8_t byte) { return byte != 0; });
}

}  // namespace

void CaptureMixer::addMicrophone(const PcmChunk& chunk, TimeNs now, bool mutedAtSource) {
    const std::size_t bytes = wholeSampleBytes(chunk.size());
    if (bytes == 0) return;
    lastMicrophoneTime_ = now;
    // A microphone muted at its source is live but silent: the system audio
    // goes out mixed with its silence, and its voice joins once unmuted. Only
    // zeros from a source that is not muted point at a broken capture.
    if (holdsNonZeroSample(chunk, bytes) || mutedAtSource) lastLiveMicrophoneTime_ = now;
    if (!hasSystemAudioSource_ || !lastLiveMicrophoneTime_) return;
    const auto systemAudioIdle = ageOf(lastSystemAudioTime_, now);
    if (systemAudioIdle && *systemAudioIdle <= systemAudioIdleThreshold) {
        pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes));
    } else {
        // The system audio is idle: nothing would take these bytes in time.
        pending_.clear();
    }
}

std::optional<CaptureMixer::Output> CaptureMixer::mixSystemAudio(const PcmChunk& chunk, TimeNs now) {
    lastSystemAudioTime_ = now;
    const std::size_t bytes = wholeSampleBytes(chunk.size());
    if (bytes == 0 || !lastLiveMicrophoneTime_) return std::nullopt;
    Output output{mixPcm(takeMicrophoneBytes(bytes), chunk)};
    if (!output.chunk.empty() && !firstOutputProduced_) {
        firstOutputProduced_ = true;
        output.isFirstOfRun = true;
    }
    return output;
}

PcmChunk CaptureMixer::takeMicrophoneBytes(std::size_t requested) {
    const std::size_t bytes = wholeSampleBytes(requested);
    if (bytes == 0) return {};
    const std::size_t available = std::min(bytes, wholeSampleBytes(pending_.size()));
    PcmChunk taken(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(available));
    if (available < bytes) {
        taken.resize(bytes, 0);
        pending_.clear();  // an odd last byte goes too
    } else {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    return taken;
}

void CaptureMixer::restartMicrophone() {
    pending_.clear();
    firstOutputProduced_ = false;
    lastMicrophoneTime_.reset();
    lastLiveMicrophoneTime_.reset();
}

void CaptureMixer::restartSystemAudio() {
    pending_.clear();
    firstOutputProduced_ = false;
    lastSystemAudioTime_.reset();
}

void CaptureMixer::reset() {
    restartMicrophone();
    restartSystemAudio();
}

std::optional<std::chrono::nanoseconds> CaptureMixer::microphoneAge(TimeNs now) const {
    if (!lastLiveMicrophoneTime_) return std::nullopt;
    return ageOf(lastMicrophoneTime_, now);
}

std::optional<std::chrono::nanoseconds> CaptureMixer::systemAudioAge(TimeNs now) const {
    return ageOf(lastSystemAudioTime_, now);
}

}  // namespace kestova
