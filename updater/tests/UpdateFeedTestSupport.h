#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/Base64.h"

namespace kestova::testing {

// When the feeds of the tests were issued: the virtual clock's start.
inline constexpr const char* kFeedIssued = "2026-01-01T00:00:00Z";

// A fresh Ed25519 key that signs feeds the way the release tooling does.
struct FeedSigner {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free};

    std::string publicKeyBase64() const {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &size);
        return base64Encode(raw, size);
    }

    std::string signature(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        return base64Encode(signature, size);
    }

    std::string feed(const std::string& payload) const {
        return nlohmann::json{{"payload", base64Encode(payload)}, {"signature", signature(payload)}}.dump();
    }
    std::string feed(const std::string& version, const std::string& url, const std::string& issued = kFeedIssued) const {
        return feed(nlohmann::json{{"version", version}, {"url", url}, {"issued", issued}}.dump());
    }
};

}  // namespace kestova::testing
