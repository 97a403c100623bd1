#include "websocket/SourceQueueFraming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestova {
namespace {

std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t value) { return std::vector<std::uint8_t>(size, value); }

TEST(SourceQueueFramingTest, FramesOnlyWithinASessionAndNeverAcrossARestart) {
    SourceQueueFraming framing;
    EXPECT_TRUE(framing.append(bytes(1000, 1)).empty()) << "no session, no frames";

    framing.restart(320);
    auto frames = framing.append(bytes(1000, 1));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::string(320, '\1'));

    // The capture restarted: the 40 waiting bytes of old audio go, the size stays.
    framing.discardPending();
    frames = framing.append(bytes(300, 2));
    EXPECT_TRUE(frames.empty());
    frames = framing.append(bytes(20, 2));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], std::string(320, '\2'));

    // A new session with another size; nothing of the last one is left.
    framing.append(bytes(100, 3));
    framing.restart(4);
    frames = framing.append(bytes(6, 4));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], std::string(4, '\4'));

    // The session ended: nothing more is framed.
    framing.restart(0);
    EXPECT_TRUE(framing.append(bytes(1000, 5)).empty());
}

TEST(SourceQueueFramingTest, RestartsFromAnotherThreadNeverTearTheFrames) {
    SourceQueueFraming framing;
    framing.restart(320);
    std::atomic<bool> done{false};
    std::thread restarts([&] {
        while (!done.load()) {
            framing.discardPending();
            std::this_thread::yield();
        }
    });
    for (int chunk = 0; chunk < 20000; ++chunk) {
        for (const auto& frame : framing.append(bytes(100, static_cast<std::uint8_t>(chunk)))) {
            ASSERT_EQ(frame.size(), 320u);
        }
    }
    done = true;
    restarts.join();
    framing.restart(0);
    EXPECT_TRUE(framing.append(bytes(1000, 1)).empty());
}

}  // namespace
}  // namespace kestova
