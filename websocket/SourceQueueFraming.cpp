/*
 * Passes a frame size from the controlling thread to the append() thread through one atomic word;
 * append() resets its framer when that word differs from the last one applied.
 */
#include "websocket/SourceQueueFraming.h"

#include <algorithm>

namespace kestova {

void SourceQueueFraming::restart(std::size_t frameBytes) {
    publish(std::min<std::uint64_t>(frameBytes, kFrameBytesMask));
}

void SourceQueueFraming::discardPending() {
    publish(std::nullopt);
}

void SourceQueueFraming::publish(std::optional<std::uint64_t> frameBytes) {
    std::uint64_t current = setting_.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
        const std::uint64_t size = frameBytes.value_or(current & kFrameBytesMask);
        // The generation grows even when the size stays: 5 with 320 becomes 6 with 320, so
        // append() sees a change and drops waiting bytes.
        next = (((current >> kGenerationShift) + 1) << kGenerationShift) | size;
    } while (!setting_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed));
}

std::vector<std::string> SourceQueueFraming::append(std::span<const std::uint8_t> chunk) {
    const std::uint64_t setting = setting_.load(std::memory_order_acquire);
    if (setting != appliedSetting_) {
        framer_.reset(static_cast<std::size_t>(setting & kFrameBytesMask));
        appliedSetting_ = setting;
    }
    return framer_.append(chunk);
}

}  // namespace kestova
