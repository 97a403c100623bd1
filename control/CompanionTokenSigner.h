#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Base64.h"

namespace kestova {

// Signs byte strings as base64url(bytes) "." base64url(HMAC-SHA256) under a
// key that lives only in this object, and gives back the bytes of a token
// only when its signature holds.
class CompanionTokenSigner {
public:
    using Key = std::array<std::uint8_t, 32>;

    // A key from OpenSSL's secure random source.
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

    Key key_{};
};

}  // namespace kestova
