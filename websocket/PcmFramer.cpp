#include "websocket/PcmFramer.h"

#include <algorithm>
#include <utility>

namespace kestova {

void PcmFramer::reset(std::size_t frameBytes) {
    frameBytes_ = frameBytes;
    pending_.clear();
}

std::vector<std::string> PcmFramer::append(std::span<const std::uint8_t> chunk) {
    std::vector<std::string> frames;
    if (frameBytes_ == 0) return frames;
    const auto* bytes = reinterpret_cast<const char*>(chunk.data());
    const std::size_t whole = chunk.size() & ~std::size_t{1};
    std::size_t offset = 0;
    while (offset < whole) {
        if (pending_.capacity() < frameBytes_) pending_.reserve(frameBytes_);
        const std::size_t part = std::min(frameBytes_ - pending_.size(), whole - offset);
        pending_.append(bytes + offset, part);
        offset += part;
        if (pending_.size() == frameBytes_) frames.push_back(std::exchange(pending_, std::string()));
    }
    return frames;
}

}  // namespace kestova
