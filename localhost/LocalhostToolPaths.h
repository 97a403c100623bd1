#pragma once

#include <filesystem>

namespace kestova {

// The system tools the certificate and trust code runs. Always the fixed
// paths in the product; tests point them at wrappers or stand-ins.
struct LocalhostToolPaths {
    std::filesystem::path openssl = "/usr/bin/openssl";
    // Manages the user's NSS databases, which Chromium-family browsers and
    // Firefox read their trusted roots from.
    std::filesystem::path certutil = "/usr/bin/certutil";
};

}  // namespace kestova
