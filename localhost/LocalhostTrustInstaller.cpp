/*
 * Finds the user's NSS databases, drives certutil on them and reads the certificate and key once
 * trust is settled. Both identity methods check for the tool, then ask isCertificateTrusted; the
 * installing one may go on to remove old certificates, add the new one and ask again. Each public
 * step works out the directories anew from the environment and file system, so a database created
 * by one step is seen by the next. File system queries here use the error_code overloads, so a
 * missing directory reads as "no" instead of throwing.
 */
#include "localhost/LocalhostTrustInstaller.h"

#include "localhost/LocalhostCertificateManager.h"
#include "localhost/LocalhostKeyDecoding.h"
#include "platform/XdgPaths.h"

namespace kestova {

namespace fs = std::filesystem;
using Error = LocalhostTlsBootstrapError;
using Kind = Error::Kind;

namespace {

// More than any real database holds under one name; bounds the deletion loop.
constexpr int kMaximumStaleCertificates = 64;

bool hasDatabase(const fs::path& directory) {
    std::error_code error;
    return fs::is_regular_file(directory / "cert9.db", error);
}

// The prefix makes certutil use the SQLite format, the one stored in cert9.db.
std::string sqlDatabase(const fs::path& directory) { return "sql:" + directory.string(); }

void addProfilesWithDatabases(const fs::path& profilesDirectory, std::vector<fs::path>& into) {
    std::error_code error;
    // A profiles directory that does not exist sets the error in the constructor, so the loop body
    // never runs. An entry that cannot be examined is merely skipped, because increment()
    // overwrites the error before the condition is tested again.
    for (fs::directory_iterator it(profilesDirectory, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && hasDatabase(it->path())) into.push_back(it->path());
    }
}

// Counts matches that do not overlap. The needle must not be empty, or the search would stay at
// the same position for ever.
std::size_t countOccurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

}  // namespace

LocalhostTrustInstaller::LocalhostTrustInstaller(LocalhostToolPaths tools) : tools_(std::move(tools)) {}

fs::path LocalhostTrustInstaller::sharedDatabaseDirectory() const {
    const fs::path legacy = XdgPaths::home() / ".pki/nssdb";
    std::error_code error;
    // The directory alone decides, even without a cert9.db in it; ensureSharedDatabase() then
    // creates the database there and not under the data home.
    if (fs::is_directory(legacy, error)) return legacy;
    return XdgPaths::dataHome() / "pki/nssdb";
}

std::vector<fs::path> LocalhostTrustInstaller::otherDatabaseDirectories() const {
    const fs::path home = XdgPaths::home();
    std::vector<fs::path> databases;
    if (const fs::path snapChromium = home / "snap/chromium/current/.pki/nssdb"; hasDatabase(snapChromium)) {
        databases.push_back(snapChromium);
    }
    addProfilesWithDatabases(home / ".mozilla/firefox", databases);
    addProfilesWithDatabases(home / "snap/firefox/common/.mozilla/firefox", databases);
    addProfilesWithDatabases(XdgPaths::configHome() / "mozilla/firefox", databases);
    return databases;
}

Expected<std::string, Error> LocalhostTrustInstaller::certutil(const std::vector<std::string>& arguments) const {
    return LocalhostCertificateManager::runTool(tools_.certutil, arguments, {{"HOME", XdgPaths::home().string()}});
}

bool LocalhostTrustInstaller::isCertificateTrusted(const fs::path& certificatePath) const {
    auto pem = readLocalhostFile(certificatePath);
    if (!pem) return false;
    const auto ours = LocalhostKeyDecoding::pemBlockData(*pem, {"CERTIFICATE"});
    const fs::path database = sharedDatabaseDirectory();
    if (!ours || !hasDatabase(database)) return false;

    // The name must stand for this very certificate and nothing else, so an
    // earlier certificate under the same name never counts.
    auto listed = certutil({"-L", "-d", sqlDatabase(database), "-n", certificateNickname, "-a"});
    // The count comes first: with two certificates under the nickname, a match on one block would
    // not tell which of them the -V call below judges.
    if (!listed || countOccurrences(*listed, "-----BEGIN CERTIFICATE-----") != 1 ||
        LocalhostKeyDecoding::pemBlockData(*listed, {"CERTIFICATE"}) != ours) {
        return false;
    }
    // L: valid and trusted as an SSL certificate authority.
    return certutil({"-V", "-d", sqlDatabase(database), "-u", "L", "-n", certificateNickname}).hasValue();
}

void LocalhostTrustInstaller::removeStaleLocalhostCertificates() const {
    std::vector<fs::path> databases{sharedDatabaseDirectory()};
    for (auto& other : otherDatabaseDirectories()) databases.push_back(std::move(other));
    for (const auto& database : databases) {
        if (!hasDatabase(database)) continue;
        // One -D call is expected to take away one certificate, so the failure that breaks the
        // loop is also its normal end: with three old certificates, three calls succeed and the
        // fourth finds nothing.
        for (int i = 0; i < kMaximumStaleCertificates; ++i) {
            if (!certutil({"-D", "-d", sqlDatabase(database), "-n", certificateNickname})) break;
        }
    }
}

bool LocalhostTrustInstaller::ensureSharedDatabase() const {
    const fs::path database = sharedDatabaseDirectory();
    if (hasDatabase(database)) return true;
    std::error_code error;
    if (!fs::is_directory(database, error)) {
        fs::create_directories(database, error);
        if (error) return false;
        // Only a directory made here gets owner-only permissions; one that was already there keeps
        // its own.
        fs::permissions(database, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    // Only on a missing database: on an existing one -N would ask for a password.
    return certutil({"-N", "-d", sqlDatabase(database), "--empty-password"}).hasValue();
}

Expected<Done, Error> LocalhostTrustInstaller::installTrust(const fs::path& certificatePath) const {
    // A failure here does not end the installation: the remaining databases still get the
    // certificate, and the check at the end decides.
    bool allSucceeded = ensureSharedDatabase();
    std::vector<fs::path> databases;
    if (hasDatabase(sharedDatabaseDirectory())) databases.push_back(sharedDatabaseDirectory());
    for (auto& other : otherDatabaseDirectories()) databases.push_back(std::move(other));
    for (const auto& database : databases) {
        // C: trusted to issue server certificates (a root for SSL).
        auto added = certutil({"-A", "-d", sqlDatabase(database), "-t", "C,,", "-n", certificateNickname, "-i",
                               certificatePath.string()});
        // The certutil call has already run when this is evaluated, so one failing database never
        // keeps the later ones from being tried.
        allSucceeded = allSucceeded && added.hasValue();
    }
    // A Firefox profile that refuses the certificate is forgiven as long as the shared database
    // trusts it. When every call succeeded, nothing is verified here;
    // identityAfterInstallingTrust() does that itself.
    if (allSucceeded || isCertificateTrusted(certificatePath)) return Done{};
    return Unexpected{
        Error::withDetails(Kind::trustInstallFailed, "The system did not accept the Kestova local certificate.")};
}

Expected<LocalhostTlsIdentity, Error> LocalhostTrustInstaller::identityForAutomaticStart(
    const LocalhostCertificateMaterial& material) const {
    // Tested first because without certutil the trust check can only say no, which would be
    // reported as trustInstallFailed instead of a missing tool.
    if (!isExecutableFile(tools_.certutil)) return Unexpected{Error::of(Kind::securityToolUnavailable)};
    if (isCertificateTrusted(material.certificatePath)) return loadIdentity(material);
    return Unexpected{Error::withDetails(Kind::trustInstallFailed,
                                         "Kestova local connection is not available during automatic startup. Return "
                                         "to Kestova and try enabling the secure local connection again.")};
}

Expected<LocalhostTlsIdentity, Error> LocalhostTrustInstaller::identityAfterInstallingTrust(
    const LocalhostCertificateMaterial& material) const {
    if (!isExecutableFile(tools_.certutil)) return Unexpected{Error::of(Kind::securityToolUnavailable)};
    if (!isCertificateTrusted(material.certificatePath)) {
        // Must come before the installation: it deletes by nickname, so afterwards it would take
        // the new certificate as well. Without it an older certificate would leave two under one
        // name, which isCertificateTrusted() refuses.
        removeStaleLocalhostCertificates();
        if (auto installed = installTrust(material.certificatePath); !installed) return Unexpected{installed.error()};
    }
    // Asked again even after a successful installation, since installTrust() may return Done on
    // certutil's exit results alone.
    if (isCertificateTrusted(material.certificatePath)) return loadIdentity(material);
    return Unexpected{
        Error::withDetails(Kind::trustInstallFailed, "Kestova local certificate permission was not granted.")};
}

// Does not look at trust, so a caller that needs it must check first. The certificate is read
// before the key, and the first read that fails supplies the error.
Expected<LocalhostTlsIdentity, Error> LocalhostTrustInstaller::loadIdentity(
    const LocalhostCertificateMaterial& material) const {
    auto certificate = readLocalhostFile(material.certificatePath);
    if (!certificate) return Unexpected{certificate.error()};
    auto key = readLocalhostFile(material.privateKeyPath);
    if (!key) return Unexpected{key.error()};
    return LocalhostTlsIdentity::fromPem(*certificate, *key);
}

}  // namespace kestova
