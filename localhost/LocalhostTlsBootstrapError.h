#pragma once

#include <string>

namespace kestova {

// Every failure of the certificate files, trust and TLS identity. The
// description is the text the user sees.
struct LocalhostTlsBootstrapError {
    enum class Kind {
        commandFailed,
        identityMaterialInvalid,
        privateKeyAccessDenied,
        trustInstallFailed,
        opensslUnavailable,
        securityToolUnavailable,
        certMaterialMissing,
        certFingerprintMismatch,
        tlsIdentityInvalid,
        // A file or directory operation failed; the details are the system's
        // own message for it.
        fileSystem,
    };
    Kind kind;
    // The tool's name ("openssl", "certutil") for commandFailed; empty otherwise.
    std::string tool;
    std::string details;

    static LocalhostTlsBootstrapError commandFailed(std::string tool, std::string details) {
        return {Kind::commandFailed, std::move(tool), std::move(details)};
    }
    static LocalhostTlsBootstrapError withDetails(Kind kind, std::string details) {
        return {kind, {}, std::move(details)};
    }
    static LocalhostTlsBootstrapError of(Kind kind) { return {kind, {}, {}}; }

    std::string description() const;
    friend bool operator==(const LocalhostTlsBootstrapError&, const LocalhostTlsBootstrapError&) = default;
};

}  // namespace kestova
