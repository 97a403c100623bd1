#include "capture/MicrophoneDriftController.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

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
// A wait the delay covers came up in at least this many of the last minute's
// seconds: a stall now and then is ridden out by running dry once.
constexpr std::size_t kRecurringWaitSeconds = 3;

}  // namespace

void MicrophoneDriftController::microphoneChunk(std::size_t samples, std::uint64_t nowNs) {
    microphoneChunks_.add(samples);
    if (nowNs == 0) return;
    if (lastDeliveryNs_ != 0 && nowNs > lastDeliveryNs_) {
        const double wait = static_cast<double>(nowNs - lastDeliveryNs_) * kSampleRate / 1e9;
        // A second or more is a microphone that stopped, not one that is late.
        if (wait < kSampleRate) longestWaitThisSecond_ = std::max(longestWaitThisSecond_, wait);
    }
    lastDeliveryNs_ = nowNs;
}

double MicrophoneDriftController::targetDelay() const {
    // The waits of the seconds so far, with this one's.
    std::array<double, kWaitSeconds + 1> longest{};
    std::copy(longestWaits_.begin(), longestWaits_.end(), longest.begin());
    longest[kWaitSeconds] = longestWaitThisSecond_;
    std::nth_element(longest.begin(), longest.begin() + (kRecurringWaitSeconds - 1), longest.end(), std::greater<>());
    const double recurringWait = longest[kRecurringWaitSeconds - 1];
    return std::max({microphoneChunks_.median(), takes_.median(), recurringWait}) + kMarginSamples;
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
    longestWaits_[nextWaitSecond_] = std::exchange(longestWaitThisSecond_, 0.0);
    nextWaitSecond_ = (nextWaitSecond_ + 1) % kWaitSeconds;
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
    const double proportional = kProportionalPerSecond * error;
    double integral = integral_ + kIntegralPerSecondSquared * error * seconds;
    // While the rate is at its limit the integral grows no further: a large
    // error (a backlog, a jump) must not teach it a drift that is not there.
    if (std::abs(integral + proportional) > kLimit && std::abs(integral) > std::abs(integral_)) integral = integral_;
    integral_ = std::clamp(integral, -kLimit, kLimit);
    correction_ = std::clamp(integral_ + proportional, -kLimit, kLimit);
    return trackLimit(applied, average, samples);
}

// Over a run of seconds at the limit, the drift is the rate read plus what
// the delay gained per output sample meanwhile, from the middle of the run's
// first second (whose average delay starts it) to the middle of the latest.
// Only a drift beyond the limit is reported: a correction at its limit while
// it works off a large error is doing its job.
std::optional<MicrophoneDriftController::LimitReached> MicrophoneDriftController::trackLimit(
    double appliedCorrection, double averageDelay, std::size_t samples) {
    if (std::abs(appliedCorrection) < kLimit) {
        secondsAtLimit_ = 0;
        if (++secondsOffLimit_ >= kLimitEpisodeEndWindows) episodeReported_ = false;
        return std::nullopt;
    }
    secondsOffLimit_ = 0;
    const auto half = static_cast<double>(samples) / 2;
    if (secondsAtLimit_ == 0 || appliedCorrection != correctionAtLimit_) {
        secondsAtLimit_ = 1;
        samplesAtLimit_ = half;
        delayAtLimit_ = averageDelay;
        correctionAtLimit_ = appliedCorrection;
        return std::nullopt;
    }
    ++secondsAtLimit_;
    samplesAtLimit_ += static_cast<double>(samples);
    if (secondsAtLimit_ <= kLimitReportWindows || episodeReported_) return std::nullopt;
    const double span = samplesAtLimit_ - half;
    const double drift = correctionAtLimit_ + (averageDelay - delayAtLimit_) / span;
    if (std::abs(drift) <= kLimit) return std::nullopt;
    episodeReported_ = true;
    return LimitReached{drift * 1e6};
}

void MicrophoneDriftController::reset() { *this = MicrophoneDriftController(); }

}  // namespace kestova
