#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace kestova {

// The update feed: a small JSON document published beside the packages,
//   {"payload": "<base64 of the release JSON>", "signature": "<base64 Ed25519 signature of those bytes>"}
// where the release JSON is
//   {"version": "1.4.0", "url": "https://…/download", "issued": "2026-01-01T00:00:00Z"}
// The signature covers the exact payload bytes, so nothing of the release is
// read before it is verified. "issued" (ISO 8601) lets a client refuse an
// old signed feed served again: it would hide every later release.
struct UpdateRelease {
    std::string version;
    // As rebuilt by the URL parser: the only form ever shown or opened.
    std::string url;
    std::chrono::system_clock::time_point issued;
};

namespace UpdateFeed {

// Largest feed accepted; a bigger answer is not a feed.
inline constexpr std::size_t kMaximumBytes = 64 * 1024;
// A feed issued longer ago than this is refused: the publisher signs a new
// one well within it, so an older one can only be a replay.
inline constexpr std::chrono::days kMaximumAge{30};
// A feed issued further ahead of the clock than this is refused: clocks
// that are a little behind are common, a feed from next year is not a feed.
inline constexpr std::chrono::days kLargestClockLead{1};

// Verifies the feed with the Ed25519 public key (base64 of the raw 32 bytes)
// and reads the release. The error is a one-line, user-facing reason.
Expected<UpdateRelease, std::string> verify(std::string_view feed, std::string_view publicKeyBase64);

// The download address as the user will see it: an https URL with a host,
// without user name or password, of printable ASCII only (no white space or
// control characters), rebuilt from its parts by Url.
Expected<std::string, std::string> downloadAddress(std::string_view text);

// Refuses a feed issued more than kMaximumAge before `now`, more than
// kLargestClockLead after it, or before the newest feed already seen (a feed
// seen again is fine).
Expected<Done, std::string> checkIssueDate(std::chrono::system_clock::time_point issued,
                                           std::chrono::system_clock::time_point now,
                                           std::optional<std::chrono::system_clock::time_point> newestSeen);

// Versions in the manner of Semantic Versioning: dotted numbers ("1.10.2";
// missing parts count as 0), then optionally "-" and a pre-release of
// dot-separated identifiers ("1.4.0-beta.2"), then optionally "+" and build
// metadata, which does not count. A pre-release sorts before its release;
// numeric identifiers compare as numbers and before alphanumeric ones.
// Absent when either is not such a version.
std::optional<int> compareVersions(std::string_view left, std::string_view right);

}  // namespace UpdateFeed

}  // namespace kestova
