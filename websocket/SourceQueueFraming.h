#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "websocket/PcmFramer.h"

namespace kestova {

// Cuts the capture's chunks into the session's frames on the capture
// source's own queue, where the chunks arrive, so that only a whole frame
// wakes the server's queue (one wake-up per frame instead of one per chunk).
//
// The server sets the framing from any thread: restart() when a session
// begins or ends, discardPending() when the capture restarts (called from
// the source's state callback, so it falls between the chunks in their
// order). append() applies the newest setting before it takes the chunk.
//
// Thread contract: restart() and discardPending() from any thread; append()
// only from the source's sample callback, which never runs concurrently with
// itself.
class SourceQueueFraming {
public:
    // Frames of frameBytes from the next chunk on (0: none); waiting bytes dropped.
    void restart(std::size_t frameBytes);
    // Waiting bytes dropped; the frame size stays.
    void discardPending();

    // The frames this chunk completes, in order.
    std::vector<std::string> append(std::span<const std::uint8_t> chunk);

private:
    // A new generation in the high half, the frame size in the low half: one
    // word, so a reader never sees a size without its generation.
    static constexpr unsigned kGenerationShift = 32;
    static constexpr std::uint64_t kFrameBytesMask = (std::uint64_t{1} << kGenerationShift) - 1;
    // A new generation with this frame size (none: the current one).
    void publish(std::optional<std::uint64_t> frameBytes);

    std::atomic<std::uint64_t> setting_{0};
    // Source's sample callback only.
    std::uint64_t appliedSetting_ = 0;
    PcmFramer framer_;
};

}  // namespace kestova
