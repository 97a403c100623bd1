/*
 * Checks interpolatingDotProduct against interpolatingDotProductScalar on seeded random rows, then
 * against blends small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture/InterpolatingDotProduct.h"

using namespace kestova;

namespace {

// Each call draws on from the caller's generator, so successive rows differ and the order of calls
// fixes the data.
std::vector<float> randomRow(std::mt19937& random, std::size_t taps) {
    std::uniform_real_distribution<float> weight(-0.25f, 1.0f);
    std::vector<float> row(taps);
    for (auto& tap : row) tap = weight(random);
    return row;
}

}  // namespace

// The fast path keeps the scalar path's lanes and their order, so the two
// agree to the bit: the stream is the same whichever path the build takes.
TEST(InterpolatingDotProductTest, FastPathEqualsTheScalarPathToTheBit) {
    std::mt19937 random(20270103);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    const float betweens[] = {0.0f, 1.0f / 3, 0.5f, 0.75f, 0.99609375f};
    for (const std::size_t taps : {4u, 8u, 12u, 64u}) {
        for (const int level : {1, 256, 32768}) {
            const auto below = randomRow(random, taps);
            const auto above = randomRow(random, taps);
            std::vector<float> window(taps);
            // The remainder keeps the sample's sign: level 1 gives an all-zero window, 256 gives
            // -255 to 255, and 32768 changes only -32768, which becomes 0.
            for (auto& value : window) value = static_cast<float>(sample(random) % level);
            for (const float between : betweens) {
                SCOPED_TRACE(std::to_string(taps) + " taps, level " + std::to_string(level) + ", between " +
                             std::to_string(between));
                const float fast = interpolatingDotProduct(below.data(), above.data(), between, window.data(), taps);
                const float scalar =
                    interpolatingDotProductScalar(below.data(), above.data(), between, window.data(), taps);
                // Comparing bits also tells 0.0f from -0.0f, which == takes as equal; negative
                // weights on the all-zero window make such products.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(fast), std::bit_cast<std::uint32_t>(scalar));
            }
        }
    }
}

// The definition: each row's weighed sum, then the way from one to the other.
TEST(InterpolatingDotProductTest, BlendsTheTwoRowsWeighedSums) {
    // The rows pick out opposite ends of the window: below sums to 100, above to 2 × -50 = -100.
    // The sevens meet only zero weights.
    const std::vector<float> below = {1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<float> above = {0, 0, 0, 0, 0, 0, 0, 2};
    const std::vector<float> window = {100, 7, 7, 7, 7, 7, 7, -50};
    struct Case {
        float between, expected;
    };
    // At 0.25 the blend is 100 + 0.25 × (-100 - 100) = 50; these values are exact in float, so
    // equality needs no tolerance.
    for (const auto& c : {Case{0.0f, 100.0f}, Case{1.0f, -100.0f}, Case{0.25f, 50.0f}, Case{0.5f, 0.0f}}) {
        SCOPED_TRACE(c.between);
        EXPECT_EQ(interpolatingDotProduct(below.data(), above.data(), c.between, window.data(), 8), c.expected);
    }
}
