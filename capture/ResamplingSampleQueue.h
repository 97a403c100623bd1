#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/AudioSampleSource.h"

namespace kestova {

// Samples of one 16-bit mono stream waiting to be taken, in a ring whose
// memory is taken once at construction, read out at a rate that may differ a
// little from the rate they arrive at: every output sample moves the read
// position on by `ratio` input samples. A position between two samples is
// interpolated with a Kaiser-windowed sinc of 64 taps, band-limited at the
// stream's Nyquist frequency: tones up to 7.3 kHz, the top of what the 16 kHz
// conversion passes, come out within about 80 dB of exact at the rates a
// clock drift calls for (within 1 %). At whole positions the filter is the
// identity, so while the ratio stays exactly 1 the output is the input sample
// for sample and the queue adds no delay of its own.
//
// A plain value with no queue or thread: its owner serialises the calls.
class ResamplingSampleQueue {
public:
    // Input samples on each side of the read position that an interpolated
    // sample is made of; as many already-read samples are kept for it.
    static constexpr std::size_t kFilterHalfWidth = 32;

    // capacity: the most samples that ever wait.
    explicit ResamplingSampleQueue(std::size_t capacity);

    // Builds the filter's table (about 66 KB, a few milliseconds of one
    // core), once per process; later calls return at once. Call it from any
    // thread but the audio thread before the stream's first read, so that
    // read does not pay for it; a process that never captures never builds it.
    static void prepareFilter();

    // Appends sampleCount little-endian 16-bit samples. When more than the
    // capacity would wait, the oldest go first: returns how many were dropped.
    std::size_t push(const std::uint8_t* bytes, std::size_t sampleCount);
    // Appends silence, as push().
    std::size_t pushSilence(std::size_t sampleCount);

    struct ReadResult {
        // Output samples made from waiting input; the rest are silence.
        std::size_t fromInput = 0;
        // Nothing waited for at least one output sample.
        bool ranDry = false;
    };
    // Appends `count` output samples to `out` (little-endian bytes), reading
    // `ratio` input samples per output sample. Where the input runs out the
    // output is padded with silence and the read position starts afresh.
    ReadResult read(std::size_t count, double ratio, PcmChunk& out);

    // Drops up to sampleCount of the oldest waiting samples.
    void dropOldest(std::size_t sampleCount);
    // Forgets everything, the read position included.
    void clear();

    // Whole samples at or after the read position.
    std::size_t waiting() const { return waiting_; }
    // Samples still to be read, counting the part of the current one that
    // the read position has already passed.
    double level() const { return static_cast<double>(waiting_) - phase_; }
    std::size_t capacity() const { return capacity_; }

private:
    // The sample `offset` places after the read position (negative: already
    // read); silence outside what the ring holds.
    float sampleAt(std::ptrdiff_t offset) const;
    std::int16_t interpolated() const;
    void append(const std::uint8_t* bytes, std::size_t sampleCount);
    // Moves the read position past sampleCount waiting samples.
    void consume(std::size_t sampleCount);
    // Moves past the samples the read position has wholly passed.
    void settlePhase();
    void forgetHistory();

    const std::size_t capacity_;
    // The ring's length: the capacity and the already-read samples kept.
    const std::size_t size_;
    // size_ samples, then a copy of the first filter length of them.
    std::vector<std::int16_t> ring_;
    // The same samples as floats, laid out as ring_, for the filter.
    std::vector<float> floatRing_;
    // The kernel table's rows end to end, kTaps floats each; taken at the
    // first read.
    const float* kernel_ = nullptr;
    std::size_t oldest_ = 0;   // ring index of the oldest kept sample
    std::size_t history_ = 0;  // already-read samples kept for the filter
    std::size_t waiting_ = 0;
    // Fractional read position past the first waiting sample, in [0, 1)
    // between calls.
    double phase_ = 0;
};

}  // namespace kestova
