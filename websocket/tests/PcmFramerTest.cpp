/*
 * Checks how a stream of bytes is cut into fixed-size frames. One table-driven test feeds chunk
 * after chunk to a fresh framer and compares the joined frames, plus the bytes still waiting, with
 * the stream that went in. The other drops the waiting bytes, once keeping the frame size and once
 * ending the session.
 */
#include "websocket/PcmFramer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kestova {
namespace {

// Bytes 0, 1, 2, ... so every frame shows where it was cut.
std::vector<std::uint8_t> countingBytes(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    // The values wrap from 255 to 0, so equal bytes recur every 256 positions.
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(PcmFramerTest, CutsChunksIntoWholeFramesAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::size_t frameBytes;
        std::vector<std::size_t> chunks;
        std::vector<std::size_t> framesPerChunk;
        std::size_t pendingAfter;
    };
    const std::vector<Case> cases = {
        {"three frames and 40 bytes left", 320, {1000}, {3}, 40},
        {"an odd byte is half a sample", 320, {999}, {3}, 38},
        {"exactly one frame", 320, {320}, {1}, 0},
        {"small chunks fill a frame together", 320, {200, 100, 20}, {0, 0, 1}, 0},
        {"the rest joins the next chunk", 320, {1000, 280}, {3, 1}, 0},
        {"a lone odd byte adds nothing", 4, {1}, {0}, 0},
        {"an empty chunk", 320, {0}, {0}, 0},
        {"no frame size frames nothing", 0, {1000}, {0}, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PcmFramer framer;
        framer.reset(testCase.frameBytes);
        std::string sent;    // whole samples in order
        std::string framed;  // what came out
        std::uint8_t next = 0;
        for (std::size_t i = 0; i < testCase.chunks.size(); ++i) {
            const auto chunk = countingBytes(testCase.chunks[i], next);
            // Advances by the full chunk, odd byte included, so the count runs on across chunks.
            next = static_cast<std::uint8_t>(next + chunk.size());
            // Clearing the lowest bit rounds down to whole 16-bit samples: 999 becomes 998, which
            // is three frames of 320 and 38 waiting.
            sent.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() & ~std::size_t{1});
            const auto frames = framer.append(chunk);
            EXPECT_EQ(frames.size(), testCase.framesPerChunk[i]) << "chunk " << i;
            for (const auto& frame : frames) {
                EXPECT_EQ(frame.size(), testCase.frameBytes);
                framed += frame;
            }
        }
        EXPECT_EQ(framer.pendingBytes(), testCase.pendingAfter);
        // With size 0 the 1000 bytes are neither framed nor kept, so the sums below would not
        // match.
        if (testCase.frameBytes != 0) {
            EXPECT_EQ(framed, sent.substr(0, framed.size())) << "frames carry the stream in order, nothing skipped";
            EXPECT_EQ(framed.size() + framer.pendingBytes(), sent.size());
        }
    }
}

TEST(PcmFramerTest, DiscardingAndResettingDropWaitingBytes) {
    PcmFramer framer;
    framer.reset(320);
    framer.append(countingBytes(1000, 0));
    ASSERT_EQ(framer.pendingBytes(), 40u);

    framer.discardPending();
    EXPECT_EQ(framer.pendingBytes(), 0u);
    EXPECT_EQ(framer.frameBytes(), 320u);
    // The discarded bytes began with 192 (960 modulo 256), so a first byte of 7 proves they are
    // gone.
    const auto frames = framer.append(countingBytes(320, 7));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(frames[0][0]), 7) << "the discarded bytes do not lead the next frame";

    framer.append(countingBytes(100, 0));
    framer.reset();
    EXPECT_EQ(framer.pendingBytes(), 0u);
    EXPECT_TRUE(framer.append(countingBytes(1000, 0)).empty()) << "no session, no frames";
}

}  // namespace
}  // namespace kestova
