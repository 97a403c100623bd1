#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "control/LocalHttpParser.h"

namespace kestova {

// Gathers one request from the bytes of successive reads. The search for the
// end of the header block resumes where the last one stopped and the header
// block is parsed once, so the work is linear in the bytes received however
// finely the peer splits them. Not thread-safe; used by one reading loop.
class LocalHttpRequestAssembler {
public:
    // Appends one read's bytes and tells what the bytes so far form: a
    // request, bytes that can never form one, or not enough yet.
    LocalHttpParseResult append(std::span<const std::uint8_t> bytes);

    std::size_t bufferedBytes() const { return buffer_.size(); }
    // Header block plus announced body, once the header block is complete.
    std::optional<std::uint64_t> announcedRequestBytes() const;

private:
    Bytes buffer_;
    // No header terminator begins before this offset.
    std::size_t searchedUpTo_ = 0;
    std::size_t bodyStart_ = 0;
    std::optional<LocalHttpHead> head_;
};

}  // namespace kestova
