#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace kestova {

// Finds, coarsely, how far behind the speaker's audio its echo comes back in
// the microphone: the lag, in 10 ms frames up to 500 ms, at which the
// microphone's loudness contour follows the speaker's most closely over the
// last 4 s. The echo canceller's own delay search reaches only so far; this
// finding lets its owner delay the reference so that the rest lies well
// within that reach. No finding while the speaker is silent, while nothing of
// it comes back (a headset) or while the contours do not agree.
//
// A plain value with no queue or thread: its owner serialises the calls.
class EchoDelayFinder {
public:
    static constexpr std::size_t kMaxLagFrames = 50;
    static constexpr std::size_t kHistoryFrames = 400;
    // How closely the contours must agree (a correlation).
    static constexpr double kAgreement = 0.7;

    // The RMS level of one 10 ms frame of each signal, in 16-bit units.
    void addFrame(double referenceLevel, double microphoneLevel);

    // The latest finding, in frames; absent until the first.
    std::optional<std::size_t> lagFrames() const { return lag_; }

    // The speaker's audio comes back: from a finding on, until 10 s of the
    // speaker playing have shown next to no agreement at its lag (the user
    // has put on a headset; the near end talking as well still leaves some).
    bool hearsEcho() const { return hearsEcho_; }

private:
    void evaluate();

    // The last kHistoryFrames log levels of each, oldest first from
    // historyStart_ once the rings are full.
    std::array<double, kHistoryFrames> reference_{};
    std::array<double, kHistoryFrames> microphone_{};
    std::size_t historyFrames_ = 0;
    std::size_t historyStart_ = 0;
    std::size_t playingFrames_ = 0;
    // evaluate()'s working space: both contours oldest first, and their
    // running sums (kept here, off the audio thread's stack).
    std::array<double, kHistoryFrames> x_{};
    std::array<double, kHistoryFrames> y_{};
    std::array<double, kHistoryFrames + 1> sumsX_{};
    std::array<double, kHistoryFrames + 1> sumsXX_{};
    std::array<double, kHistoryFrames + 1> sumsY_{};
    std::array<double, kHistoryFrames + 1> sumsYY_{};
    std::size_t sinceEvaluation_ = 0;
    std::optional<std::size_t> lag_;
    bool hearsEcho_ = false;
    std::size_t evaluationsWithoutFinding_ = 0;
};

}  // namespace kestova
