#pragma once

#include <filesystem>
#include <vector>

#include "core/Expected.h"
#include "localhost/LocalhostCertificateMaterial.h"
#include "localhost/LocalhostTlsBootstrapError.h"
#include "localhost/LocalhostTlsIdentity.h"
#include "localhost/LocalhostToolPaths.h"

namespace kestova {

// Makes the user's browsers trust the localhost certificate as an SSL root
// and turns the certificate files into a TLS identity.
//
// Trust lives in the user's NSS databases. The shared one that Chromium-family
// browsers read is ~/.pki/nssdb where that directory exists, otherwise
// $XDG_DATA_HOME/pki/nssdb (created when missing); trust also goes into the
// snap Chromium database and every Firefox profile that already has one.
// "Trusted" is decided on the shared database alone: the nickname resolves to
// exactly this certificate and certutil verifies it as an SSL CA.
// Every operation runs certutil synchronously on the calling thread, never
// with a terminal, and keeps no state.
//
// Writing to the user's own databases needs no approval, so no dialog asks
// anything; the automatic and the installing path still stay apart because
// only a start the user asked for (or a first start) may change trust.
class LocalhostTrustInstaller {
public:
    static constexpr const char* certificateNickname = "Kestova Localhost";

    explicit LocalhostTrustInstaller(LocalhostToolPaths tools = {});

    bool isCertificateTrusted(const std::filesystem::path& certificatePath) const;
    // Deletes every "Kestova Localhost" certificate from every database;
    // failures are ignored.
    void removeStaleLocalhostCertificates() const;
    Expected<Done, LocalhostTlsBootstrapError> installTrust(const std::filesystem::path& certificatePath) const;

    // Never changes trust: an untrusted certificate fails.
    Expected<LocalhostTlsIdentity, LocalhostTlsBootstrapError> identityForAutomaticStart(
        const LocalhostCertificateMaterial& material) const;
    // Installs trust first when it is missing (after removing earlier
    // "Kestova Localhost" certificates).
    Expected<LocalhostTlsIdentity, LocalhostTlsBootstrapError> identityAfterInstallingTrust(
        const LocalhostCertificateMaterial& material) const;
    Expected<LocalhostTlsIdentity, LocalhostTlsBootstrapError> loadIdentity(
        const LocalhostCertificateMaterial& material) const;

    // The database Chromium-family browsers share (it may not exist yet).
    std::filesystem::path sharedDatabaseDirectory() const;
    // Every other database that exists: snap Chromium and Firefox profiles.
    std::vector<std::filesystem::path> otherDatabaseDirectories() const;

private:
    Expected<std::string, LocalhostTlsBootstrapError> certutil(const std::vector<std::string>& arguments) const;
    bool ensureSharedDatabase() const;

    LocalhostToolPaths tools_;
};

}  // namespace kestova
