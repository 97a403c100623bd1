#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/SecureRandom.h"

using namespace kestova;

// The kernel hands out at most 32 MiB - 1 bytes per call (and less when a
// signal interrupts a large read): a larger buffer is filled to its end.
TEST(SecureRandomTest, FillsBuffersOfEverySizeToTheLastByte) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{33} << 20}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> first(size + 1, 0), second(size + 1, 0);
        fillSecureRandom(first.data(), size);
        fillSecureRandom(second.data(), size);
        // The byte past the end stays untouched.
        EXPECT_EQ(first[size], 0);
        if (size >= 32) {
            EXPECT_NE(first, second);
            // The last 32 bytes were written: all zero once in 2^256.
            EXPECT_FALSE(std::all_of(first.end() - 33, first.end() - 1, [](std::uint8_t byte) { return byte == 0; }));
        }
    }
}
