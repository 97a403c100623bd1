#include "control/LocalHttpRequestAssembler.h"

#include <string_view>
#include <utility>

namespace kestova {

namespace {

constexpr std::size_t kTerminatorBytes = 4;  // "\r\n\r\n"
// The terminator may straddle two reads: the next search starts this far back.
constexpr std::size_t kTerminatorOverlap = kTerminatorBytes - 1;

}  // namespace

LocalHttpParseResult LocalHttpRequestAssembler::append(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (!head_) {
        const auto bodyStart = findLocalHttpHeaderEnd(buffer_, searchedUpTo_);
        if (bodyStart == std::string_view::npos) {
            searchedUpTo_ = buffer_.size() > kTerminatorOverlap ? buffer_.size() - kTerminatorOverlap : 0;
            return LocalHttpIncomplete{};
        }
        const std::string_view headerBlock(reinterpret_cast<const char*>(buffer_.data()), bodyStart - kTerminatorBytes);
        auto head = parseLocalHttpHead(headerBlock);
        if (std::holds_alternative<LocalHttpInvalid>(head)) return LocalHttpInvalid{};
        head_ = std::move(std::get<LocalHttpHead>(head));
        bodyStart_ = bodyStart;
    }
    // Compared as an amount still to arrive, so a huge length cannot wrap.
    if (head_->bodyBytes > buffer_.size() - bodyStart_) return LocalHttpIncomplete{};
    LocalHttpRequest request = head_->request;
    const auto* body = buffer_.data() + bodyStart_;
    request.body.assign(body, body + static_cast<std::size_t>(head_->bodyBytes));
    return request;
}

std::optional<std::uint64_t> LocalHttpRequestAssembler::announcedRequestBytes() const {
    if (!head_) return std::nullopt;
    const std::uint64_t headBytes = bodyStart_;
    // Saturates rather than wraps for a Content-Length near the 64-bit edge.
    if (head_->bodyBytes > UINT64_MAX - headBytes) return UINT64_MAX;
    return headBytes + head_->bodyBytes;
}

}  // namespace kestova
