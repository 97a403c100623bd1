#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestova {

// Cuts a 16-bit PCM byte stream into frames of one fixed size. Only whole
// samples enter: a chunk's trailing odd byte is half a sample and is dropped.
// Bytes that do not fill a frame wait for the next chunk, so the buffer never
// holds a whole frame between calls. Each frame owns its bytes: a chunk's
// bytes are copied once, into the frame under construction, which is handed
// out whole (moved, not copied) once it is full.
//
// Plain data; its owner serializes the calls.
class PcmFramer {
public:
    // Starts over with frames of frameBytes; 0 frames nothing.
    void reset(std::size_t frameBytes = 0);
    // Forgets the bytes that wait for a frame; the frame size stays.
    void discardPending() { pending_.clear(); }

    // The frames this chunk completes, in order. Nothing without a frame size.
    std::vector<std::string> append(std::span<const std::uint8_t> chunk);

    std::size_t frameBytes() const { return frameBytes_; }
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    std::size_t frameBytes_ = 0;
    // The frame under construction, its full size reserved.
    std::string pending_;
};

}  // namespace kestova
