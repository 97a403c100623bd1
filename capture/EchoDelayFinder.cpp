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

}  // namespace

void EchoDelayFinder::addFrame(double referenceLevel, double microphoneLevel) {
    // Loudness in a log scale, so that quiet syllables weigh like loud ones.
    reference_.push_back(std::log10(referenceLevel + 1));
    microphone_.push_back(std::log10(microphoneLevel + 1));
    if (reference_.size() > kHistoryFrames) {
        reference_.pop_front();
        microphone_.pop_front();
    }
    if (++sinceEvaluation_ >= kEvaluationIntervalFrames && reference_.size() >= kFirstEvaluationFrames) {
        sinceEvaluation_ = 0;
        evaluate();
    }
}

void EchoDelayFinder::evaluate() {
    // At least a tenth of the window must hold the speaker playing.
    std::size_t playing = 0;
    for (double level : reference_) playing += level > std::log10(kPlayingLevel) ? 1 : 0;
    const std::size_t frames = reference_.size();
    if (playing < frames / 10) return;

    double bestAgreement = kAgreement;
    std::optional<std::size_t> best;
    double agreementAtLag = 0;
    for (std::size_t lag = 0; lag <= kMaxLagFrames; ++lag) {
        const auto count = static_cast<double>(frames - lag);
        double sumX = 0, sumY = 0, sumXX = 0, sumYY = 0, sumXY = 0;
        for (std::size_t at = lag; at < frames; ++at) {
            const double x = reference_[at - lag];
            const double y = microphone_[at];
            sumX += x;
            sumY += y;
            sumXX += x * x;
            sumYY += y * y;
            sumXY += x * y;
        }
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
