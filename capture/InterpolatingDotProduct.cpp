#include "capture/InterpolatingDotProduct.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestova {

float interpolatingDotProductScalar(const float* below, const float* above, float between, const float* window,
                                    std::size_t taps) {
    // Four running sums per row keep the additions independent.
    float below0 = 0, below1 = 0, below2 = 0, below3 = 0, above0 = 0, above1 = 0, above2 = 0, above3 = 0;
    for (std::size_t j = 0; j < taps; j += 4) {
        below0 += below[j] * window[j];
        below1 += below[j + 1] * window[j + 1];
        below2 += below[j + 2] * window[j + 2];
        below3 += below[j + 3] * window[j + 3];
        above0 += above[j] * window[j];
        above1 += above[j + 1] * window[j + 1];
        above2 += above[j + 2] * window[j + 2];
        above3 += above[j + 3] * window[j + 3];
    }
    const float belowSum = (below0 + below1) + (below2 + below3);
    const float aboveSum = (above0 + above1) + (above2 + above3);
    return belowSum + between * (aboveSum - belowSum);
}

#if defined(__SSE2__)
namespace {

// (lane 0 + lane 1) + (lane 2 + lane 3), the scalar path's order.
float laneSum(__m128 lanes) {
    const __m128 pairs = _mm_add_ps(lanes, _mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}

}  // namespace
#endif

float interpolatingDotProduct(const float* below, const float* above, float between, const float* window,
                              std::size_t taps) {
#if defined(__SSE2__)
    // One vector per row holds the scalar path's four running sums, lane for
    // lane; each window vector is loaded once for both rows.
    __m128 belowLanes = _mm_setzero_ps();
    __m128 aboveLanes = _mm_setzero_ps();
    std::size_t j = 0;
    // Eight taps a step halve the loop's own instructions; the sums still
    // run in tap order.
    for (; j + 8 <= taps; j += 8) {
        const __m128 samples = _mm_loadu_ps(window + j);
        const __m128 next = _mm_loadu_ps(window + j + 4);
        belowLanes = _mm_add_ps(belowLanes, _mm_mul_ps(_mm_loadu_ps(below + j), samples));
        aboveLanes = _mm_add_ps(aboveLanes, _mm_mul_ps(_mm_loadu_ps(above + j), samples));
        belowLanes = _mm_add_ps(belowLanes, _mm_mul_ps(_mm_loadu_ps(below + j + 4), next));
        aboveLanes = _mm_add_ps(aboveLanes, _mm_mul_ps(_mm_loadu_ps(above + j + 4), next));
    }
    for (; j < taps; j += 4) {
        const __m128 samples = _mm_loadu_ps(window + j);
        belowLanes = _mm_add_ps(belowLanes, _mm_mul_ps(_mm_loadu_ps(below + j), samples));
        aboveLanes = _mm_add_ps(aboveLanes, _mm_mul_ps(_mm_loadu_ps(above + j), samples));
    }
    const float belowSum = laneSum(belowLanes);
    const float aboveSum = laneSum(aboveLanes);
    return belowSum + between * (aboveSum - belowSum);
#else
    return interpolatingDotProductScalar(below, above, between, window, taps);
#endif
}

}  // namespace kestova
