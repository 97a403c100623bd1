/*
 * Buffers PCM bytes and cuts them into equal frames, carrying any remainder into the next call.
 */
#include "websocket/PcmFramer.h"

namespace kestova {

void PcmFramer::reset(std::size_t frameBytes) {
    frameBytes_ = frameBytes;
    pending_.clear();
}

std::vector<std::string> PcmFramer::append(std::span<const std::uint8_t> chunk) {
    std::vector<std::string> frames;
    if (frameBytes_ == 0) return frames;
    // With 4-byte frames and 2 bytes pending, a 7-byte chunk adds 6, giving two frames and no
    // remainder.
    pending_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() & ~std::size_t{1});
    std::size_t offset = 0;
    while (pending_.size() - offset >= frameBytes_) {
        frames.push_back(pending_.substr(offset, frameBytes_));
        offset += frameBytes_;
    }
    pending_.erase(0, offset);
    return frames;
}

}  // namespace kestova
