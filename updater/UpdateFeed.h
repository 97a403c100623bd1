#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace kestova {

// The update feed: a small JSON document published beside the packages,
//   {"payload": "<base64 of the release JSON>", "signature": "<base64 Ed25519 signature of those bytes>"}
// where the release JSON is
//   {"version": "1.4.0", "url": "https://…/download"}
// The signature covers the exact payload bytes, so nothing of the release is
// read before it is verified.
struct UpdateRelease {
    std::string version;
    std::string url;
};

namespace UpdateFeed {

// Largest feed accepted; a bigger answer is not a feed.
inline constexpr std::size_t kMaximumBytes = 64 * 1024;

// Verifies the feed with the Ed25519 public key (base64 of the raw 32 bytes)
// and reads the release. The error is a one-line, user-facing reason.
Expected<UpdateRelease, std::string> verify(std::string_view feed, std::string_view publicKeyBase64);

// Dotted numeric versions ("1.10.2"); missing parts count as 0. Absent when
// either is not such a version.
std::optional<int> compareVersions(std::string_view left, std::string_view right);

}  // namespace UpdateFeed

}  // namespace kestova
