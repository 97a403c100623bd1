/*
 * Makes and checks tokens of the form payload.signature. sign and verifiedPayload both go through
 * mac, which computes HMAC-SHA256 over the raw payload bytes, not their base64url text, and
 * fetches the secret through key. A failing random source or HMAC ends the process instead of
 * yielding a weak token.
 */
#include "control/CompanionTokenSigner.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kestova {

CompanionTokenSigner::CompanionTokenSigner() = default;

CompanionTokenSigner::CompanionTokenSigner(const Key& key) : key_(key) {
    // Uses up the flag, so key() does not replace the given key with a random one.
    std::call_once(keyOnce_, [] {});
}

const CompanionTokenSigner::Key& CompanionTokenSigner::key() const {
    std::call_once(keyOnce_, [this] {
        // Without a secret from the secure source no token could be trusted.
        if (RAND_priv_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
    });
    return key_;
}

CompanionTokenSigner::~CompanionTokenSigner() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::array<std::uint8_t, 32> CompanionTokenSigner::mac(const std::uint8_t* data, std::size_t size) const {
    const auto& secret = key();
    std::array<std::uint8_t, 32> result{};
    unsigned int length = 0;
    // An empty payload may come with a null pointer; HMAC then gets a valid address and size 0.
    static const std::uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), size == 0 ? &empty : data, size,
              result.data(), &length) ||
        length != result.size()) {
        std::abort();
    }
    return result;
}

std::string CompanionTokenSigner::sign(std::string_view payload) const {
    const auto signature = mac(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    return base64UrlEncode(payload) + "." + base64UrlEncode(signature.data(), signature.size());
}

std::optional<Bytes> CompanionTokenSigner::verifiedPayload(std::string_view token) const {
    const auto dot = token.find('.');
    // One dot exactly: "a.b" goes on, "ab" and "a.b.c" are refused.
    if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;

    auto payload = base64UrlDecode(token.substr(0, dot));
    auto signature = base64UrlDecode(token.substr(dot + 1));
    if (!payload || !signature) return std::nullopt;

    const auto expected = mac(payload->data(), payload->size());
    // The size check comes first because the comparison reads 32 bytes from both sides.
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return std::nullopt;
    }
    return payload;
}

}  // namespace kestova
