#include "capture/MicrophoneDriftController.h"

#include <algorithm>
#include <cmath>

namespace kestova {

namespace {

constexpr double kLimit = MicrophoneDriftController::kCorrectionLimitPpm / 1e6;
// A delay 10 ms off the target reads 0.3 % faster or slower, and the
// integral learns a steady drift within about 20 s: a new drift moves the
// delay by about 2.7 ms per 0.1 % before it is caught (real clocks, within
// 0.05 %, by about a millisecond), and the loop settles in well under a
// minute without ringing.
constexpr double kProportionalPerSecond = 0.3;
constexpr double kIntegralPerSecondSquared = 0.03;
constexpr double kMarginSamples = static_cast<double>(MicrophoneDriftController::delayMargin.count()) *
                                  MicrophoneDriftController::kSampleRate / 1000;

}  // namespace

void MicrophoneDriftController::microphoneChunk(std::size_t samples) {
    microphoneChunks_.add(samples);
}

double MicrophoneDriftController::targetDelay() const {
    return std::max(microphoneChunks_.median(), takes_.median()) + kMarginSamples;
}

void MicrophoneDriftController::RecentSizes::add(std::size_t samples) {
    sizes_[next_] = samples;
    next_ = (next_ + 1) % sizes_.size();
    count_ = std::min(count_ + 1, sizes_.size());
}

double MicrophoneDriftController::RecentSizes::median() const {
    if (count_ == 0) return 0;
    std::array<std::size_t, 9> sorted = sizes_;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count_));
    return static_cast<double>(sorted[(count_ - 1) / 2]);
}

std::optional<MicrophoneDriftController::LimitReached> MicrophoneDriftController::observeTake(
    double delay, std::size_t outputSamples, std::uint64_t nowNs, bool disturbed) {
    if (outputSamples == 0) return std::nullopt;
    if (windowSamples_ == 0) windowStartNs_ = nowNs;
    takes_.add(outputSamples);
    delaySum_ += delay * static_cast<double>(outputSamples);
    windowSamples_ += outputSamples;
    windowDisturbed_ = windowDisturbed_ || disturbed;
    if (windowSamples_ < kWindowSamples) return std::nullopt;
    const auto windowNs = static_cast<std::uint64_t>(std::chrono::nanoseconds(kWindowTime).count());
    if (windowStartNs_ != 0 && nowNs != 0 && nowNs < windowStartNs_ + windowNs) return std::nullopt;

    const double average = delaySum_ / static_cast<double>(windowSamples_);
    const double target = targetDelay();
    const std::size_t samples = windowSamples_;
    const bool wasDisturbed = windowDisturbed_;
    delaySum_ = 0;
    windowSamples_ = 0;
    windowDisturbed_ = false;
    if (wasDisturbed) {
        secondsAtLimit_ = 0;
        return std::nullopt;
    }

    const double applied = correction_;
    const double seconds = static_cast<double>(samples) / kSampleRate;
    const double error = (average - target) / kSampleRate;  // seconds of audio
    integral_ = std::clamp(integral_ + kIntegralPerSecondSquared * error * seconds, -kLimit, kLimit);
    correction_ = std::clamp(integral_ + kProportionalPerSecond * error, -kLimit, kLimit);
    return trackLimit(applied, average, samples);
}

// The drift over a run of seconds at the limit: the rate read plus what the
// delay gained per output sample meanwhile, from the middle of the run's
// first second (whose average delay starts it) to the middle of its last.
std::optional<MicrophoneDriftController::LimitReached> MicrophoneDriftController::trackLimit(
    double appliedCorrection, double averageDelay, std::size_t samples) {
    if (std::abs(appliedCorrection) < kLimit) {
        secondsAtLimit_ = 0;
        if (++secondsOffLimit_ >= kLimitEpisodeEndWindows) episodeReported_ = false;
        return std::nullopt;
    }
    secondsOffLimit_ = 0;
    if (secondsAtLimit_ == 0 || appliedCorrection != correctionAtLimit_) {
        secondsAtLimit_ = 1;
        samplesAtLimit_ = samples - samples / 2;
        delayAtLimit_ = averageDelay;
        correctionAtLimit_ = appliedCorrection;
        return std::nullopt;
    }
    ++secondsAtLimit_;
    samplesAtLimit_ += samples;
    if (secondsAtLimit_ <= kLimitReportWindows || episodeReported_) return std::nullopt;
    episodeReported_ = true;
    const double span = static_cast<double>(samplesAtLimit_) - static_cast<double>(samples) / 2;
    const double drift = correctionAtLimit_ + (averageDelay - delayAtLimit_) / span;
    return LimitReached{drift * 1e6};
}

void MicrophoneDriftController::reset() { *this = MicrophoneDriftController(); }

}  // namespace kestova
