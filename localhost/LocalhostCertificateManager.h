#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "localhost/LocalhostCertificateMaterial.h"
#include "localhost/LocalhostTlsBootstrapError.h"
#include "localhost/LocalhostToolPaths.h"

namespace kestova {

// Keeps one self-signed certificate for the loopback names (its own root and
// the server certificate of both local servers) with its RSA key and
// recorded fingerprint in $XDG_DATA_HOME/Kestova/kestova-local-cert. All
// cryptographic work is done by openssl; this class only runs it, reads its
// output and manages the files and their permissions. The directory must be
// a real, owner-only directory of this user, and files only ever enter it by
// exclusive creation and rename, so nothing planted there is written through. It holds no mutable
// state: every call but currentCertificateMaterial runs the tools
// synchronously on the calling thread (never the main queue).
class LocalhostCertificateManager {
public:
    const std::string appFolderName = "Kestova";
    const std::string certFolderName = "kestova-local-cert";
    const std::string certificateFileName = "kestova-local.crt.pem";
    const std::string privateKeyFileName = "kestova-local.key.pem";
    const std::string fingerprintFileName = "kestova-local.sha256";
    const long rotationLeadTimeSeconds = 2592000;  // 30 days

    static constexpr const char* requestFileName = "kestova-local.csr.pem";
    static constexpr const char* extensionFileName = "kestova-local-leaf.ext";
    // Six lines joined by single line feeds, no final line feed (255 bytes).
    static const std::string extensionText;
    static const std::string subjectCommonName;  // "Kestova Localhost"

    explicit LocalhostCertificateManager(LocalhostToolPaths tools = {});

    // True when the three files exist as plain files (a symbolic link does
    // not count); never creates anything.
    bool hasCertificateMaterial() const;

    // Creates, keeps or replaces the certificate files.
    Expected<LocalhostCertificateMaterial, LocalhostTlsBootstrapError> ensureCertificateMaterial() const;

    // The files as they stand, read in-process: no tool runs and nothing is
    // created, rotated or repaired (that is ensureCertificateMaterial's, at a
    // runtime start or a setup). Succeeds when the tools are there, the
    // directory is a real directory of this user, the three files are plain
    // files, the certificate has the localhost shape, is valid at `now` and
    // matches the recorded fingerprint. A certificate inside the rotation
    // window still counts: the next runtime start replaces it.
    Expected<LocalhostCertificateMaterial, LocalhostTlsBootstrapError> currentCertificateMaterial(
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // The certificate directory (it may not exist yet).
    std::filesystem::path certificateDirectory() const;

    // Runs a tool without a shell or terminal and returns its standard output.
    // A non-zero exit fails with commandFailed naming the tool and its output.
    static Expected<std::string, LocalhostTlsBootstrapError> runTool(
        const std::filesystem::path& path, const std::vector<std::string>& arguments,
        const std::map<std::string, std::optional<std::string>>& environment = {});

    // Writes text through a temporary file in the same directory that is
    // renamed over the target, with the given permissions from the start.
    static Expected<Done, LocalhostTlsBootstrapError> writeFileAtomically(const std::filesystem::path& path,
                                                                         const std::string& text,
                                                                         std::filesystem::perms permissions);

private:
    Expected<Done, LocalhostTlsBootstrapError> checkTools() const;
    Expected<std::filesystem::path, LocalhostTlsBootstrapError> prepareCertificateDirectory() const;
    bool isOutsideRotationWindow(const std::filesystem::path& certificatePath) const;
    Expected<bool, LocalhostTlsBootstrapError> certificateTextMatches(const std::filesystem::path& certificatePath) const;
    Expected<std::string, LocalhostTlsBootstrapError> certificateFingerprint(
        const std::filesystem::path& certificatePath) const;
    Expected<Done, LocalhostTlsBootstrapError> generateCertificateMaterial(
        const std::filesystem::path& certificatePath, const std::filesystem::path& privateKeyPath,
        const std::filesystem::path& fingerprintPath) const;
    Expected<std::string, LocalhostTlsBootstrapError> openssl(const std::vector<std::string>& arguments) const;

    LocalhostToolPaths tools_;
};

// True when the path is a regular file the process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// Reads a whole file; a failure is a fileSystem error naming the path.
Expected<std::string, LocalhostTlsBootstrapError> readLocalhostFile(const std::filesystem::path& path);

}  // namespace kestova
