#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestova {

// Holds the microphone's delay in the mix near a target while the microphone
// and the system audio run on clocks of their own (a headset and a laptop's
// speakers are commonly 50-500 ppm apart, enough to gain or lose a second in
// an hour). The system audio is the clock. After every take of the mix the
// owner reports the microphone's delay: the pending microphone audio plus the
// time since its newest chunk arrived, which is how far the audio read next
// lags behind the newest the microphone delivered and, unlike the pending
// level alone, does not jump by a whole chunk when a chunk lands just before
// or just after a take. The controller answers with the rate to read the
// microphone at (input samples per output sample). Once a second of output it
// compares the average delay with the target and corrects the rate,
// proportionally and with an integral that learns the clocks' drift, by at
// most 1 % (17 cents of pitch; real drift needs a few hundredths of that).
//
// The pending audio runs dry when the microphone takes longer to deliver
// again than the delay: the target is the longest wait that recurs (in three
// of the last sixty seconds: one chunk when chunks come steadily; PipeWire
// often hands over two or three at once), or the usual chunk of either
// source if longer, plus a 30 ms margin for chunks that come late. With
// 2048-frame microphone chunks at 48 kHz (42.7 ms) arriving steadily that is
// about 75 ms; the chunking itself is 42.7 ms of it, which no mix can avoid,
// and only the margin is added latency. A stall now and then (an audio
// server that stopped for a moment) is ridden out by running dry once, not
// by a longer delay for the rest of the session.
//
// A plain value with no queue, clock or thread: time is the count of output
// samples and the times the owner reports. Its owner serialises the calls.
class MicrophoneDriftController {
public:
    static constexpr std::size_t kSampleRate = 16000;
    // Between two corrections: a second of output that was also a second of
    // time, so that a burst of audio delivered at once is no second.
    static constexpr std::size_t kWindowSamples = kSampleRate;
    static constexpr std::chrono::seconds kWindowTime{1};
    // Beyond the wait for the next delivery, for deliveries that come late.
    static constexpr std::chrono::milliseconds delayMargin{30};
    // How far the delay may stray from the target once settled.
    static constexpr std::chrono::milliseconds delayTolerance{20};
    // The largest correction of the reading rate, in ppm.
    static constexpr int kCorrectionLimitPpm = 10000;
    // Seconds at the limit over which the drift is measured and reported.
    static constexpr int kLimitReportWindows = 5;
    // Seconds off the limit that end an episode at it.
    static constexpr int kLimitEpisodeEndWindows = 30;

    // The correction has sat at its limit for kLimitReportWindows seconds and
    // the microphone's drift against the system audio, measured over them, is
    // beyond it.
    struct LimitReached {
        double measuredDriftPpm = 0;
    };

    // A microphone chunk of this many samples arrived at `nowNs` (monotonic
    // nanoseconds; 0: no time).
    void microphoneChunk(std::size_t samples, std::uint64_t nowNs);

    // A take of outputSamples at `nowNs` (monotonic nanoseconds; 0: no time)
    // left the microphone `delay` samples behind its newest audio.
    // disturbed: the delay jumped for another reason meanwhile (the
    // microphone ran dry, its oldest audio was dropped); the second it falls
    // in keeps the current rate and teaches the controller nothing. Returns
    // the report of a new episode at the limit.
    std::optional<LimitReached> observeTake(double delay, std::size_t outputSamples, std::uint64_t nowNs,
                                            bool disturbed);

    // Input samples to read per output sample.
    double ratio() const { return 1.0 + correction_; }
    double correctionPpm() const { return correction_ * 1e6; }
    // The delay to hold, in samples.
    double targetDelay() const;

    // The sources restarted: everything forgotten.
    void reset();

private:
    std::optional<LimitReached> trackLimit(double appliedCorrection, double averageDelay, std::size_t samples);

    double correction_ = 0;
    double integral_ = 0;
    // The current second of output.
    double delaySum_ = 0;
    std::size_t windowSamples_ = 0;
    std::uint64_t windowStartNs_ = 0;
    bool windowDisturbed_ = false;
    // Each source's recent chunk sizes: the median of the last few, which a
    // chunk that comes double after a hiccup, or a backlog handed over at
    // once, does not move.
    class RecentSizes {
    public:
        void add(std::size_t samples);
        double median() const;

    private:
        std::array<std::size_t, 9> sizes_{};
        std::size_t count_ = 0;
        std::size_t next_ = 0;
    };
    RecentSizes microphoneChunks_;
    RecentSizes takes_;
    // The longest wait between two microphone deliveries in each of the last
    // seconds and in this one, in samples.
    static constexpr std::size_t kWaitSeconds = 60;
    std::array<double, kWaitSeconds> longestWaits_{};
    std::size_t nextWaitSecond_ = 0;
    double longestWaitThisSecond_ = 0;
    std::uint64_t lastDeliveryNs_ = 0;
    // The limit: the run of seconds spent at it, from the first one's average
    // delay and middle.
    int secondsAtLimit_ = 0;
    double delayAtLimit_ = 0;
    double correctionAtLimit_ = 0;
    double samplesAtLimit_ = 0;
    int secondsOffLimit_ = 0;
    bool episodeReported_ = false;
};

}  // namespace kestova
