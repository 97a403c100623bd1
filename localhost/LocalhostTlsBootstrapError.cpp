/*
 * Turns an error value into the sentence shown to the user. Some kinds use the details they carry
 * and fall back to a fixed sentence when these are empty, while others have one fixed text and
 * ignore the details.
 */
#include "localhost/LocalhostTlsBootstrapError.h"

namespace kestova {

namespace {

std::string orDefault(const std::string& details, const char* fallback) {
    return details.empty() ? std::string(fallback) : details;
}

}  // namespace

std::string LocalhostTlsBootstrapError::description() const {
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when a kind is added.
    switch (kind) {
        case Kind::commandFailed:
            // The one text built from the tool name: tool "openssl" with details "exit 1" reads
            // "openssl command failed: exit 1".
            return tool + " command failed: " + details;
        case Kind::identityMaterialInvalid:
            return orDefault(details, "Kestova could not load its secure local identity from local files.");
        case Kind::privateKeyAccessDenied:
            return orDefault(details, "Kestova couldn't use its locally stored private key for the secure local connection.");
        case Kind::trustInstallFailed:
            return orDefault(details,
                             "Kestova couldn't finish preparing its local connection. Return to Kestova and try "
                             "enabling the secure local connection again.");
        case Kind::opensslUnavailable:
            return "Kestova could not set up its local connection on this computer: openssl is not installed.";
        case Kind::securityToolUnavailable:
            return "Kestova could not find certutil (package libnss3-tools), which it needs for its local connection.";
        case Kind::certMaterialMissing:
            return "Kestova could not prepare its Kestova local certificate.";
        case Kind::certFingerprintMismatch:
            return "Kestova detected a problem with its Kestova local certificate.";
        case Kind::tlsIdentityInvalid:
            return "Kestova could not finish preparing its Kestova local connection.";
        case Kind::fileSystem:
            return orDefault(details, "Kestova could not prepare its Kestova local certificate.");
    }
    // Reached only if kind holds a value outside the enumerators; it gives the function a result
    // on that path as well.
    return details;
}

}  // namespace kestova
