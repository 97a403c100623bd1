#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "updater/UpdateFeedFetching.h"

namespace kestova {

// libcurl over HTTPS only (no plain HTTP, no redirect to another scheme),
// the server verified against the system's certificate authorities, at most
// UpdateFeed::kMaximumBytes of answer, bounded by a time limit.
class CurlUpdateFeedFetcher final : public UpdateFeedFetching {
public:
    static constexpr std::chrono::seconds kTimeout{20};

    // certificateAuthorities: a PEM file to trust instead of the system's
    // store (a test's own authority).
    explicit CurlUpdateFeedFetcher(std::optional<std::filesystem::path> certificateAuthorities = std::nullopt);

    Expected<std::string, std::string> fetch(const std::string& url) override;

private:
    std::optional<std::filesystem::path> certificateAuthorities_;
};

}  // namespace kestova
