#include "capture/ResamplingSampleQueue.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "capture/InterpolatingDotProduct.h"
#include "capture/PcmSampleBytes.h"

namespace kestova {

namespace {

constexpr std::size_t kTaps = 2 * ResamplingSampleQueue::kFilterHalfWidth;
// Rows of the kernel table per input sample; positions in between are
// interpolated linearly between two rows.
constexpr std::size_t kPhases = 256;
// About 80 dB of stop-band attenuation; 64 taps keep the transition band
// above the 7.3 kHz the 16 kHz conversion passes.
constexpr double kKaiserBeta = 8.0;

using KernelRow = std::array<float, kTaps>;

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-12 * sum) break;
    }
    return sum;
}

// Row p holds the taps for a read position p / kPhases past a sample: tap j
// weighs the input sample j - (kFilterHalfWidth - 1) places from it. Row 0 is
// the identity; each row sums to 1, so silence and steady levels pass unchanged.
const std::vector<KernelRow>& kernelTable() {
    static const std::vector<KernelRow> table = [] {
        constexpr auto half = static_cast<double>(ResamplingSampleQueue::kFilterHalfWidth);
        std::vector<KernelRow> rows(kPhases + 1);
        for (std::size_t phase = 0; phase <= kPhases; ++phase) {
            const double position = static_cast<double>(phase) / kPhases;
            double sum = 0;
            std::array<double, kTaps> taps{};
            for (std::size_t j = 0; j < kTaps; ++j) {
                const double t = static_cast<double>(j) - (half - 1) - position;
                const double sinc = t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
                const double edge = std::max(0.0, 1.0 - (t / half) * (t / half));
                taps[j] = sinc * besselI0(kKaiserBeta * std::sqrt(edge)) / besselI0(kKaiserBeta);
                sum += taps[j];
            }
            for (std::size_t j = 0; j < kTaps; ++j) rows[phase][j] = static_cast<float>(taps[j] / sum);
        }
        // Exactly the identity, whatever the rounding above.
        rows[0].fill(0.0f);
        rows[0][ResamplingSampleQueue::kFilterHalfWidth - 1] = 1.0f;
        return rows;
    }();
    return table;
}

// The chunks' little-endian bytes are the ring's samples as they lie in
// memory, so both directions are plain copies of whole runs.
static_assert(std::endian::native == std::endian::little);

}  // namespace

ResamplingSampleQueue::ResamplingSampleQueue(std::size_t capacity)
    : capacity_(capacity),
      size_(capacity + kFilterHalfWidth),
      ring_(size_ + kTaps),
      floatRing_(size_ + kTaps) {
    static_assert(sizeof(KernelRow) == kTaps * sizeof(float), "the rows lie end to end");
}

void ResamplingSampleQueue::prepareFilter() { kernelTable(); }

std::size_t ResamplingSampleQueue::push(const std::uint8_t* bytes, std::size_t sampleCount) {
    std::size_t dropped = 0;
    if (sampleCount > capacity_) {
        dropped += sampleCount - capacity_;
        bytes += 2 * (sampleCount - capacity_);
        sampleCount = capacity_;
    }
    if (waiting_ + sampleCount > capacity_) {
        const std::size_t excess = waiting_ + sampleCount - capacity_;
        dropOldest(excess);
        dropped += excess;
    }
    append(bytes, sampleCount);
    return dropped;
}

std::size_t ResamplingSampleQueue::pushSilence(std::size_t sampleCount) {
    static constexpr std::array<std::uint8_t, 512> kSilence{};
    std::size_t dropped = 0;
    while (sampleCount > 0) {
        const std::size_t part = std::min(sampleCount, kSilence.size() / 2);
        dropped += push(kSilence.data(), part);
        sampleCount -= part;
    }
    return dropped;
}

void ResamplingSampleQueue::append(const std::uint8_t* bytes, std::size_t sampleCount) {
    std::size_t index = (oldest_ + history_ + waiting_) % size_;
    std::size_t remaining = sampleCount;
    // At most two runs: up to the ring's end, then from its start.
    while (remaining > 0) {
        const std::size_t run = std::min(remaining, size_ - index);
        std::memcpy(ring_.data() + index, bytes, 2 * run);
        // Each sample is converted for the filter once here, not once for
        // every output sample whose taps it falls under.
        float* converted = floatRing_.data() + index;
        for (std::size_t k = 0; k < run; ++k) converted[k] = ring_[index + k];
        // The ring's start is mirrored past its end, so the filter's taps
        // are always one run.
        if (index < kTaps) {
            const std::size_t mirrored = std::min(index + run, kTaps) - index;
            std::memcpy(ring_.data() + size_ + index, bytes, 2 * mirrored);
            std::memcpy(floatRing_.data() + size_ + index, converted, sizeof(float) * mirrored);
        }
        bytes += 2 * run;
        remaining -= run;
        index = index + run == size_ ? 0 : index + run;
    }
    waiting_ += sampleCount;
}

ResamplingSampleQueue::ReadResult ResamplingSampleQueue::read(std::size_t count, double ratio, PcmChunk& out) {
    ReadResult result;
    if (kernel_ == nullptr) kernel_ = kernelTable().front().data();
    // Sized once and zeroed: where the input runs dry the silence is already there.
    const std::size_t start = out.size();
    out.resize(start + 2 * count);
    std::uint8_t* next = out.data() + start;
    for (std::size_t produced = 0; produced < count; ++produced) {
        settlePhase();
        if (waiting_ == 0) {
            // Dry: what follows starts afresh after the silence.
            result.ranDry = true;
            phase_ = 0;
            forgetHistory();
            break;
        }
        if (phase_ == 0 && ratio == 1.0) {
            // At the exact rate every output sample is the next input
            // sample: copy the whole run that waits, up to the ring's end.
            const std::size_t first = (oldest_ + history_) % size_;
            const std::size_t run = std::min({count - produced, waiting_, size_ - first});
            std::memcpy(next, ring_.data() + first, 2 * run);
            next += 2 * run;
            result.fromInput += run;
            produced += run - 1;
            phase_ = static_cast<double>(run);
            continue;
        }
        storePcmSample(next, phase_ == 0 ? ring_[(oldest_ + history_) % size_] : interpolated());
        next += 2;
        ++result.fromInput;
        phase_ += ratio;
    }
    settlePhase();
    return result;
}

void ResamplingSampleQueue::settlePhase() {
    if (phase_ < 1) return;
    const auto whole = static_cast<std::size_t>(phase_);
    const std::size_t passed = std::min(whole, waiting_);
    consume(passed);
    phase_ -= static_cast<double>(passed);
    // Past the end of what waits: the next sample read starts afresh there.
    if (phase_ >= 1) phase_ = 0;
}

void ResamplingSampleQueue::consume(std::size_t sampleCount) {
    waiting_ -= sampleCount;
    history_ += sampleCount;
    if (history_ > kFilterHalfWidth) {
        oldest_ = (oldest_ + history_ - kFilterHalfWidth) % size_;
        history_ = kFilterHalfWidth;
    }
}

void ResamplingSampleQueue::forgetHistory() {
    oldest_ = (oldest_ + history_) % size_;
    history_ = 0;
}

void ResamplingSampleQueue::dropOldest(std::size_t sampleCount) {
    const std::size_t dropped = std::min(sampleCount, waiting_);
    // The dropped audio is no neighbour of what follows it now.
    forgetHistory();
    oldest_ = (oldest_ + dropped) % size_;
    waiting_ -= dropped;
    if (waiting_ == 0) phase_ = 0;
}

void ResamplingSampleQueue::clear() {
    oldest_ = 0;
    history_ = 0;
    waiting_ = 0;
    phase_ = 0;
}

float ResamplingSampleQueue::sampleAt(std::ptrdiff_t offset) const {
    if (offset < -static_cast<std::ptrdiff_t>(history_) || offset >= static_cast<std::ptrdiff_t>(waiting_)) return 0;
    const auto index = static_cast<std::ptrdiff_t>(oldest_ + history_) + offset;
    return floatRing_[static_cast<std::size_t>(index) % size_];
}

std::int16_t ResamplingSampleQueue::interpolated() const {
    const double scaled = phase_ * kPhases;
    const auto row = std::min(static_cast<std::size_t>(scaled), kPhases - 1);
    const auto between = static_cast<float>(scaled - static_cast<double>(row));
    const float* below = kernel_ + row * kTaps;
    const float* above = below + kTaps;

    constexpr auto first = -static_cast<std::ptrdiff_t>(kFilterHalfWidth - 1);
    const float* window = nullptr;
    std::array<float, kTaps> edge;
    if (static_cast<std::ptrdiff_t>(history_) + first >= 0 && kFilterHalfWidth + 1 <= waiting_) {
        // All taps fall on held samples, in one run thanks to the mirror.
        window = floatRing_.data() + (oldest_ + history_ - (kFilterHalfWidth - 1)) % size_;
    } else {
        for (std::size_t j = 0; j < kTaps; ++j) edge[j] = sampleAt(first + static_cast<std::ptrdiff_t>(j));
        window = edge.data();
    }
    const float sum = interpolatingDotProduct(below, above, between, window, kTaps);
    const float rounded = std::nearbyint(sum);
    return static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

}  // namespace kestova
