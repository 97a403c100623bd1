#pragma once

#include <cstdint>
#include <vector>

#include "capture/AudioSampleConversion.h"

namespace kestova::test {

// A chunk written as its 16-bit sample values.
inline PcmChunk pcm(const std::vector<int>& samples) {
    std::vector<std::int16_t> values;
    values.reserve(samples.size());
    for (int sample : samples) values.push_back(static_cast<std::int16_t>(sample));
    return makePcmChunk(values);
}

// count samples of one value.
inline PcmChunk constant(int sample, std::size_t count) {
    return pcm(std::vector<int>(count, sample));
}

}  // namespace kestova::test
