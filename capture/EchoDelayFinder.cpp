#include "capture/EchoDelayFinder.h"

#include <cmath>

namespace kestova {

namespace {

// Twice a second.
constexpr std::size_t kEvaluationIntervalFrames = 50;
// The first finding comes from the first 2 s, later ones from the last 4 s.
constexpr std::size_t kFirstEvaluationFrames = 200;
// Evaluations with the speaker playing and next to no agreement at the lag
// found before the echo counts as gone: 10 s.
constexpr std::size_t kEvaluationsBeforeForgetting = 20;
constexpr double kSomeAgreement = 0.2;
// Frames louder than this (about -50 dBFS) count as the speaker playing.
constexpr double kPlayingLevel = 100;
const double kPlayingLogLevel = std::log10(kPlayingLevel);

}  // namespace

void EchoDelayFinder::addFrame(double referenceLevel, double microphoneLevel) {
    // Loudness in a log scale, so that quiet syllables weigh like loud ones.
    const double reference = std::log10(referenceLevel + 1);
    const double microphone = std::log10(microphoneLevel + 1);
    const std::size_t slot = (historyStart_ + historyFrames_) % kHistoryFrames;
    if (historyFrames_ == kHistoryFrames) {
        playingFrames_ -= reference_[slot] > kPlayingLogLevel ? 1 : 0;
        historyStart_ = (historyStart_ + 1) % kHistoryFrames;
    } else {
        ++historyFrames_;
    }
    reference_[slot] = reference;
    microphone_[slot] = microphone;
    playingFrames_ += reference > kPlayingLogLevel ? 1 : 0;
    if (++sinceEvaluation_ >= kEvaluationIntervalFrames && historyFrames_ >= kFirstEvaluationFrames) {
        sinceEvaluation_ = 0;
        evaluate();
    }
}

void EchoDelayFinder::evaluate() {
    // At least a tenth of the window must hold the speaker playing.
    const std::size_t frames = historyFrames_;
    if (playingFrames_ < frames / 10) return;

    // Both contours oldest first, and their running sums: each lag's sums
    // over its span are then two differences, and only the products remain
    // to be summed per lag.
    for (std::size_t at = 0; at < frames; ++at) {
        x_[at] = reference_[(historyStart_ + at) % kHistoryFrames];
        y_[at] = microphone_[(historyStart_ + at) % kHistoryFrames];
        sumsX_[at + 1] = sumsX_[at] + x_[at];
        sumsXX_[at + 1] = sumsXX_[at] + x_[at] * x_[at];
        sumsY_[at + 1] = sumsY_[at] + y_[at];
        sumsYY_[at + 1] = sumsYY_[at] + y_[at] * y_[at];
    }

    double bestAgreement = kAgreement;
    std::optional<std::size_t> best;
    double agreementAtLag = 0;
    for (std::size_t lag = 0; lag <= kMaxLagFrames; ++lag) {
        // The reference's frames [0, frames - lag) against the microphone's [lag, frames).
        const std::size_t span = frames - lag;
        const auto count = static_cast<double>(span);
        const double sumX = sumsX_[span];
        const double sumXX = sumsXX_[span];
        const double sumY = sumsY_[frames] - sumsY_[lag];
        const double sumYY = sumsYY_[frames] - sumsYY_[lag];
        double sumXY = 0;
        for (std::size_t at = 0; at < span; ++at) sumXY += x_[at] * y_[at + lag];
        const double covariance = sumXY - sumX * sumY / count;
        const double spread = std::sqrt((sumXX - sumX * sumX / count) * (sumYY - sumY * sumY / count));
        if (spread <= 0) continue;
        const double agreement = covariance / spread;
        if (lag_ && lag == *lag_) agreementAtLag = agreement;
        if (agreement > bestAgreement) {
            bestAgreement = agreement;
            best = lag;
        }
    }
    if (best) {
        lag_ = best;
        hearsEcho_ = true;
        evaluationsWithoutFinding_ = 0;
        return;
    }
    // Both talking still leaves some agreement at the echo's lag; none at all
    // means the echo is gone.
    if (agreementAtLag >= kSomeAgreement) {
        evaluationsWithoutFinding_ = 0;
    } else if (++evaluationsWithoutFinding_ >= kEvaluationsBeforeForgetting) {
        hearsEcho_ = false;
    }
}

}  // namespace kestova
