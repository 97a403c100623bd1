#pragma once

#include <cstddef>

namespace kestova {

// One interpolated sample of a polyphase filter: the window weighed by the
// two kernel rows on either side of the read position, each row's sum taken
// in four running lanes (tap j in lane j % 4, the lanes added as
// (0 + 1) + (2 + 3)), then `between` of the way from the lower row's sum to
// the upper's. taps is a multiple of 4. Uses SIMD where the target has it;
// the lanes and their order are the same, so the result is that of
// interpolatingDotProductScalar to the last bit.
//
// Plain functions with no state: safe from any thread.
float interpolatingDotProduct(const float* below, const float* above, float between, const float* window,
                              std::size_t taps);

// The same, one tap at a time: the reference the fast path must equal.
float interpolatingDotProductScalar(const float* below, const float* above, float between, const float* window,
                                    std::size_t taps);

}  // namespace kestova
