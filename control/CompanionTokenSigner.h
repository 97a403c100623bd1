#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/Base64.h"

namespace kestova {

// Signs byte strings as base64url(bytes) "." base64url(HMAC-SHA256) under a
// key that lives only in this object, and gives back the bytes of a token
// only when its signature holds.
//
// Threads: sign and verifiedPayload may run on any thread at once. A signer
// made without a key draws its key from OpenSSL's secure random source on its
// first use (once, whichever thread comes first), so a process that never
// signs never starts OpenSSL's random generator.
class CompanionTokenSigner {
public:
    using Key = std::array<std::uint8_t, 32>;

    // A key from OpenSSL's secure random source, drawn on first use.
    CompanionTokenSigner();
    explicit CompanionTokenSigner(const Key& key);
    ~CompanionTokenSigner();

    CompanionTokenSigner(const CompanionTokenSigner&) = delete;
    CompanionTokenSigner& operator=(const CompanionTokenSigner&) = delete;

    std::string sign(std::string_view payload) const;

    // Exactly two segments, both strict base64url, and a signature that
    // matches (compared in constant time). Absent otherwise.
    std::optional<Bytes> verifiedPayload(std::string_view token) const;

private:
    std::array<std::uint8_t, 32> mac(const std::uint8_t* data, std::size_t size) const;
    const Key& key() const;

    // Written once under keyOnce_, read only after it.
    mutable std::once_flag keyOnce_;
    mutable Key key_{};
};

}  // namespace kestova
