/*
 * Turns the text of a signed feed into an UpdateRelease, and compares versions and issue dates for
 * the updater. verify runs from the outside in: key, size, envelope, signature, and only then the
 * payload's version, address and date, each step returning its own message. Version text goes
 * through one parser, which verify uses to accept a version and compareVersions uses to order two.
 * verify only reads the issue date; checkIssueDate judges it against the clock and the newest feed
 * seen, so a caller needs both. Nothing here keeps state between calls.
 */
#include "updater/UpdateFeed.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/Base64.h"
#include "core/Iso8601.h"
#include "core/Url.h"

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

// A failure to build the key or the context counts as no match, the same as a wrong signature.
bool signatureMatches(const Bytes& publicKey, const Bytes& signature, const Bytes& message) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    // Ed25519 signs the message itself: no separate digest.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative number for other
    // errors. Comparing with 1 matters: a plain truth test would take a negative result as a
    // match.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Splits at dots and converts each piece: "1.10.2" gives {1, 10, 2}. One bad piece rejects the
// whole text.
std::optional<std::vector<long>> versionParts(std::string_view text) {
    std::vector<long> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('.', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        long value = 0;
        auto [next, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars stops quietly at the first character that is not part of a number, so "2x" is
        // caught only by comparing next with the piece's end. An empty piece ("1..2", "1.") and a
        // number too large for long are refused too.
        if (piece.empty() || error != std::errc() || next != piece.data() + piece.size() || value < 0) {
            return std::nullopt;
        }
        parts.push_back(value);
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool isNumeric(std::string_view identifier) {
    return !identifier.empty() &&
           std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated, non-empty, of ASCII letters, digits and hyphens.
std::optional<std::vector<std::string_view>> identifiers(std::string_view text) {
    // The views point into text; nothing is copied.
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('.', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool valid = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!valid) return std::nullopt;
        result.push_back(piece);
        if (end == std::string_view::npos) return result;
        start = end + 1;
    }
}

// preRelease borrows from the text given to parseVersion, so a Version must not outlive that text.
struct Version {
    std::vector<long> release;
    std::vector<std::string_view> preRelease;  // empty: a release
};

std::optional<Version> parseVersion(std::string_view text) {
    // Build metadata is cut off before the hyphen is looked for, because it may contain hyphens
    // itself: "1.4.0+a-b" is a plain release, not a pre-release "b". It is still checked, so
    // "1.4.0+" is refused.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1))) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    // The first hyphen divides the text; later ones belong to the identifiers, as in "1.0-x-y"
    // with the pre-release "x-y".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto preRelease = identifiers(text.substr(dash + 1));
        if (!preRelease) return std::nullopt;
        version.preRelease = std::move(*preRelease);
        text = text.substr(0, dash);
    }
    auto release = versionParts(text);
    if (!release) return std::nullopt;
    version.release = std::move(*release);
    return version;
}

// Returns -1, 0 or 1. Numbers are compared as text, so no length of digits can overflow.
int compareIdentifiers(std::string_view left, std::string_view right) {
    const bool leftNumeric = isNumeric(left);
    const bool rightNumeric = isNumeric(right);
    if (leftNumeric && rightNumeric) {
        // As numbers of any length: without leading zeros, the longer is larger.
        left.remove_prefix(std::min(left.find_first_not_of('0'), left.size()));
        // For an identifier of zeros only, find_first_not_of gives npos and min limits the cut to
        // the whole view, so "0" and "00" both become empty and equal. "007" against "10" becomes
        // "7" against "10", and the shorter is smaller.
        right.remove_prefix(std::min(right.find_first_not_of('0'), right.size()));
        if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    } else if (leftNumeric != rightNumeric) {
        return leftNumeric ? -1 : 1;
    }
    // Numeric views have equal length here, so character order is also number order. Other
    // identifiers compare by character code, which puts capitals before small letters.
    const int order = left.compare(right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

// The order of the steps is the contract: no field of the payload is read until its signature has
// matched.
Expected<UpdateRelease, std::string> verify(std::string_view feed, std::string_view publicKeyBase64) {
    auto publicKey = base64Decode(publicKeyBase64);
    if (!publicKey || publicKey->size() != kEd25519KeyBytes) {
        return Unexpected{std::string("The update signing key in Info.json is not a base64 Ed25519 public key.")};
    }
    if (feed.size() > kMaximumBytes) return Unexpected{std::string("The update feed is too large.")};

    // With exceptions off, bad JSON yields a discarded value, which is_object() rejects below.
    // Each contains() must come before the [] on the same name, because [] on a const object
    // requires the key to exist.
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

    // Parses the same decoded bytes the signature was checked against, not a second decoding.
    const auto release = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
    if (!release.is_object() || !release.contains("version") || !release["version"].is_string() ||
        !release.contains("url") || !release["url"].is_string()) {
        return Unexpected{std::string("The update feed does not name a version and where to get it.")};
    }
    const auto& version = release["version"].get_ref<const std::string&>();
    if (!parseVersion(version)) {
        // Only letters, digits and . - + pass, so the version shown is plain text.
        const bool printable = std::all_of(version.begin(), version.end(), [](char c) { return c > 0x20 && c < 0x7f; });
        return Unexpected{std::string("The update feed names an invalid version") + (printable ? ": " + version : ".")};
    }
    auto url = downloadAddress(release["url"].get_ref<const std::string&>());
    if (!url) return Unexpected{url.error()};
    const auto issuedText = release.find("issued");
    std::optional<std::chrono::system_clock::time_point> issued;
    // A missing date, one that is not a string and one that does not parse all leave issued empty
    // and end in the same error.
    if (issuedText != release.end() && issuedText->is_string()) {
        issued = parseIso8601(issuedText->get_ref<const std::string&>());
    }
    if (!issued) return Unexpected{std::string("The update feed does not say when it was issued.")};
    return UpdateRelease{version, std::move(*url), *issued};
}

std::optional<int> compareVersions(std::string_view left, std::string_view right) {
    auto a = parseVersion(left);
    auto b = parseVersion(right);
    if (!a || !b) return std::nullopt;
    const auto count = std::max(a->release.size(), b->release.size());
    // Padding with zeros makes "1.4" equal to "1.4.0". The vectors then compare part by part as
    // numbers, so "1.10" is above "1.9".
    a->release.resize(count, 0);
    b->release.resize(count, 0);
    if (a->release != b->release) return a->release < b->release ? -1 : 1;
    // A pre-release comes before its release.
    if (a->preRelease.empty() || b->preRelease.empty()) {
        // Two plain releases with equal numbers are equal; otherwise the side without a
        // pre-release is the later one.
        if (a->preRelease.empty() == b->preRelease.empty()) return 0;
        return a->preRelease.empty() ? 1 : -1;
    }
    // The first differing identifier decides: "beta.2" against "beta.10" ties on "beta", then 2 is
    // below 10.
    for (std::size_t i = 0; i < std::min(a->preRelease.size(), b->preRelease.size()); ++i) {
        if (int order = compareIdentifiers(a->preRelease[i], b->preRelease[i]); order != 0) return order;
    }
    // All shared identifiers are equal, so the longer list is later: "beta" comes before "beta.1".
    if (a->preRelease.size() == b->preRelease.size()) return 0;
    return a->preRelease.size() < b->preRelease.size() ? -1 : 1;
}

Expected<std::string, std::string> downloadAddress(std::string_view text) {
    const std::string invalid = "The update feed's download address is not a valid https address.";
    // What is shown must be what is opened: no line breaks, controls, blanks
    // or look-alike characters.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
        return Unexpected{invalid};
    }
    // libcurl reads "https:///x" as the host "x": the host must be written
    // where a reader expects it.
    const auto authority = text.find("://");
    if (authority == std::string_view::npos || authority + 3 >= text.size() || text[authority + 3] == '/') {
        return Unexpected{invalid};
    }
    auto url = Url::parse(text);
    if (!url) return Unexpected{invalid};
    if (url->scheme() != "https") {
        return Unexpected{std::string("The update feed's download address is not an https address.")};
    }
    if (!url->host()) return Unexpected{invalid};
    if (url->user() || url->password()) {
        return Unexpected{std::string("The update feed's download address carries a user name or password.")};
    }
    // Returns the parser's text rather than the input, so callers should use this result and not
    // the string they passed in.
    return url->text();
}

Expected<Done, std::string> checkIssueDate(std::chrono::system_clock::time_point issued,
                                           std::chrono::system_clock::time_point now,
                                           std::optional<std::chrono::system_clock::time_point> newestSeen) {
    // Checked first: a feed from the future must never become the newest
    // seen, or every honest feed after it would count as older.
    if (issued - now > kLargestClockLead) {
        return Unexpected{"The update feed was issued in the future: at " + formatIso8601Utc(issued) +
                          ", more than a day ahead of this computer's clock."};
    }
    // An equal date passes, so fetching the same feed again is accepted.
    if (newestSeen && issued < *newestSeen) {
        return Unexpected{"The update feed is older than one already seen: it was issued at " +
                          formatIso8601Utc(issued) + ", the newest seen at " + formatIso8601Utc(*newestSeen) + "."};
    }
    // Exactly 30 days old still passes; the durations compare at the clock's full precision, so
    // any more is refused.
    if (now - issued > kMaximumAge) {
        return Unexpected{"The update feed is out of date: it was issued at " + formatIso8601Utc(issued) +
                          ", more than " + std::to_string(kMaximumAge.count()) + " days ago."};
    }
    return Done{};
}

}  // namespace kestova::UpdateFeed
