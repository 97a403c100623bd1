#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "localhost/LocalhostTlsBootstrapError.h"

namespace kestova {

// What the localhost certificate says about itself, read in-process with
// libcrypto: no tool runs, so a readiness check stays cheap and changes
// nothing. Plain values; no state.
struct LocalhostCertificateFacts {
    // SHA-256 of the DER, lower-case hex without separators: the form the
    // fingerprint file records.
    std::string fingerprint;
    // A self-issued "Kestova Localhost" authority for localhost, 127.0.0.1
    // and ::1 that serves TLS: what the certificate manager makes and keeps.
    bool hasLocalhostShape = false;
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;

    bool isValidAt(std::chrono::system_clock::time_point when) const { return notBefore <= when && when < notAfter; }

    // The first certificate of a PEM text; identityMaterialInvalid when there
    // is none that parses.
    static Expected<LocalhostCertificateFacts, LocalhostTlsBootstrapError> fromPem(std::string_view pemText);
};

}  // namespace kestova
