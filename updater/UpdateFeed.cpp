#include "updater/UpdateFeed.h"

#include <charconv>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/Base64.h"

namespace kestova::UpdateFeed {

namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool signatureMatches(const Bytes& publicKey, const Bytes& signature, const Bytes& message) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    // Ed25519 signs the message itself: no separate digest.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::vector<long>> versionParts(std::string_view text) {
    std::vector<long> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('.', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        long value = 0;
        auto [next, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || error != std::errc() || next != piece.data() + piece.size() || value < 0) {
            return std::nullopt;
        }
        parts.push_back(value);
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

Expected<UpdateRelease, std::string> verify(std::string_view feed, std::string_view publicKeyBase64) {
    auto publicKey = base64Decode(publicKeyBase64);
    if (!publicKey || publicKey->size() != kEd25519KeyBytes) {
        return Unexpected{std::string("The update signing key in Info.json is not a base64 Ed25519 public key.")};
    }
    if (feed.size() > kMaximumBytes) return Unexpected{std::string("The update feed is too large.")};

    const auto envelope = nlohmann::json::parse(feed, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("payload") || !envelope["payload"].is_string() ||
        !envelope.contains("signature") || !envelope["signature"].is_string()) {
        return Unexpected{std::string("The update feed is not a signed feed.")};
    }
    auto payload = base64Decode(envelope["payload"].get<std::string>());
    auto signature = base64Decode(envelope["signature"].get<std::string>());
    if (!payload || !signature || signature->size() != kEd25519SignatureBytes) {
        return Unexpected{std::string("The update feed is not a signed feed.")};
    }
    if (!signatureMatches(*publicKey, *signature, *payload)) {
        return Unexpected{std::string("The update feed's signature is not valid.")};
    }

    const auto release = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
    if (!release.is_object() || !release.contains("version") || !release["version"].is_string() ||
        !release.contains("url") || !release["url"].is_string()) {
        return Unexpected{std::string("The update feed does not name a version and where to get it.")};
    }
    UpdateRelease result{release["version"].get<std::string>(), release["url"].get<std::string>()};
    if (!versionParts(result.version)) {
        return Unexpected{std::string("The update feed names an invalid version: ") + result.version};
    }
    if (!result.url.starts_with("https://")) {
        return Unexpected{std::string("The update feed's download address is not an https address.")};
    }
    return result;
}

std::optional<int> compareVersions(std::string_view left, std::string_view right) {
    auto a = versionParts(left);
    auto b = versionParts(right);
    if (!a || !b) return std::nullopt;
    const auto count = std::max(a->size(), b->size());
    a->resize(count, 0);
    b->resize(count, 0);
    if (*a < *b) return -1;
    if (*a > *b) return 1;
    return 0;
}

}  // namespace kestova::UpdateFeed
