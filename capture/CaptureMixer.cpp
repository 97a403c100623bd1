#include "capture/CaptureMixer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "capture/SaturatingPcmMix.h"
#include "core/Log.h"

namespace kestova {

namespace {

std::size_t wholeSampleBytes(std::size_t bytes) { return bytes & ~std::size_t{1}; }

bool holdsNonZeroSample(const PcmChunk& chunk, std::size_t bytes) {
    return std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(bytes),
                       [](std::uint8_t byte) { return byte != 0; });
}

constexpr std::size_t kSamplesPerMillisecond = MicrophoneDriftController::kSampleRate / 1000;
constexpr double kSamplesPerNanosecond = MicrophoneDriftController::kSampleRate / 1e9;
constexpr std::size_t kPendingLimitSamples =
    static_cast<std::size_t>(CaptureMixer::pendingMicrophoneLimit.count()) * kSamplesPerMillisecond;

std::string signedPpm(double ppm) {
    const long rounded = std::lround(ppm);
    return (rounded > 0 ? "+" : "") + std::to_string(rounded);
}

}  // namespace

std::optional<std::chrono::nanoseconds> CaptureMixer::ageOf(const std::optional<TimeNs>& time, TimeNs now) {
    if (!time || *time == 0) return std::nullopt;
    return std::chrono::nanoseconds(now > *time ? now - *time : 0);
}

CaptureMixer::CaptureMixer(bool hasSystemAudioSource)
    : hasSystemAudioSource_(hasSystemAudioSource), pending_(kPendingLimitSamples) {}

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
        const std::size_t samples = bytes / 2;
        drift_.microphoneChunk(samples, now);
        if (std::exchange(resumeAtTarget_, false)) {
            // Behind as much silence as puts this chunk at the target delay
            // when the next take measures it (the time since the last take
            // is that much less from then on), in whole takes: the resumed
            // audio starts where an output chunk starts.
            const double sinceTake = static_cast<double>(systemAudioIdle->count()) * kSamplesPerNanosecond;
            double silence = drift_.targetDelay() + sinceTake - static_cast<double>(samples) - pending_.level();
            if (lastTakeSamples_ > 0) {
                const auto take = static_cast<double>(lastTakeSamples_);
                silence = std::round(silence / take) * take;
            }
            if (silence >= 1) pending_.pushSilence(static_cast<std::size_t>(silence));
        }
        const std::size_t skipped = holdPendingWithinLimit(samples);
        pending_.push(chunk.data() + 2 * skipped, samples - skipped);
        lastPendingArrival_ = now;
    } else {
        // The system audio is idle: nothing would take these bytes in time.
        pending_.clear();
    }
}

std::optional<CaptureMixer::Output> CaptureMixer::mixSystemAudio(PcmChunk chunk, TimeNs now) {
    lastSystemAudioTime_ = now;
    const std::size_t bytes = wholeSampleBytes(chunk.size());
    if (bytes == 0 || !lastLiveMicrophoneTime_) return std::nullopt;
    if (!firstOutputProduced_) dropStartBacklog();
    PcmChunk microphone = takeMicrophoneBytes(bytes);
    if (echoCanceller_) microphone = echoCanceller_->process(microphone, chunk);
    // In place: the system audio's chunk becomes the mixed one, cut to the
    // whole samples both hold.
    mixPcmInto(microphone, chunk);
    Output output{std::move(chunk)};
    if (!output.chunk.empty() && !firstOutputProduced_) {
        firstOutputProduced_ = true;
        output.isFirstOfRun = true;
    }
    return output;
}

PcmChunk CaptureMixer::takeMicrophoneBytes(std::size_t requested) {
    const std::size_t samples = wholeSampleBytes(requested) / 2;
    if (samples == 0) return {};
    PcmChunk taken;
    const auto read = pending_.read(samples, drift_.ratio(), taken);
    lastTakeSamples_ = samples;
    if (read.ranDry) resumeAtTarget_ = true;
    const bool disturbed = read.ranDry || std::exchange(droppedSinceTake_, false);
    // How far the audio read next lags behind the newest microphone audio.
    double delay = pending_.level();
    if (const auto sinceArrival = ageOf(lastPendingArrival_, lastSystemAudioTime_.value_or(0))) {
        delay += static_cast<double>(sinceArrival->count()) * kSamplesPerNanosecond;
    }
    if (const auto limit = drift_.observeTake(delay, samples, lastSystemAudioTime_.value_or(0), disturbed)) {
        logLine("MacCompanionApp: microphone drift correction reached its limit of " +
                std::to_string(MicrophoneDriftController::kCorrectionLimitPpm) + " ppm; measured microphone drift " +
                signedPpm(limit->measuredDriftPpm) + " ppm");
    }
    return taken;
}

// Returns how many of the incoming samples to leave out: only when it alone
// is longer than the target.
std::size_t CaptureMixer::holdPendingWithinLimit(std::size_t incomingSamples) {
    const std::size_t total = pending_.waiting() + incomingSamples;
    if (total <= kPendingLimitSamples) return 0;
    const auto keep = std::min(total, static_cast<std::size_t>(drift_.targetDelay()));
    const std::size_t dropped = total - keep;
    const std::size_t fromPending = std::min(dropped, pending_.waiting());
    pending_.dropOldest(fromPending);
    droppedSinceTake_ = true;
    logLine("MacCompanionApp: pending microphone audio reached " + std::to_string(total / kSamplesPerMillisecond) +
            "ms; dropped the oldest " + std::to_string(dropped / kSamplesPerMillisecond) +
            "ms to realign with system audio");
    return dropped - fromPending;
}

// Microphone audio beyond the target before a run's first output (a backlog
// a stream handed over as it started) is older than anything the mix could
// line it up with: the run starts at the target.
void CaptureMixer::dropStartBacklog() {
    const auto keep = static_cast<std::size_t>(drift_.targetDelay());
    if (pending_.waiting() > keep) pending_.dropOldest(pending_.waiting() - keep);
}

void CaptureMixer::dropPendingMicrophone() { pending_.clear(); }

void CaptureMixer::restartDriftCorrection() {
    drift_.reset();
    resumeAtTarget_ = false;
    droppedSinceTake_ = false;
    lastPendingArrival_.reset();
    lastTakeSamples_ = 0;
}

void CaptureMixer::restartMicrophone() {
    pending_.clear();
    restartDriftCorrection();
    firstOutputProduced_ = false;
    lastMicrophoneTime_.reset();
    lastLiveMicrophoneTime_.reset();
}

void CaptureMixer::restartSystemAudio() {
    pending_.clear();
    restartDriftCorrection();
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
