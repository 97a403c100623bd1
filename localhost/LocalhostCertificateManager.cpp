/*
 * Creates, checks and hands out the localhost certificate, its private key and a recorded
 * fingerprint, kept as three files in one owner-only directory. ensureCertificateMaterial() is the
 * path that may change things: it prepares the directory, has openssl judge the present set, and
 * generates a new one when files are absent, expiry is near or the contents do not fit.
 * currentCertificateMaterial() only reads, and judges the certificate in-process. Both check the
 * tools first and compare the certificate's fingerprint with the recorded one; a difference is an
 * error and never leads to replacement. The disk holds all the state, so each call looks afresh.
 */
#include "localhost/LocalhostCertificateManager.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Text.h"
#include "localhost/LocalhostCertificateFacts.h"
#include "localhost/LocalhostKeyDecoding.h"
#include "platform/ChildProcess.h"
#include "platform/RegularFileReader.h"
#include "platform/XdgPaths.h"

namespace kestova {

namespace fs = std::filesystem;
using Error = LocalhostTlsBootstrapError;
using Kind = Error::Kind;

namespace {

// Generous: key generation on a loaded machine; the tools never wait for input.
constexpr std::chrono::seconds kToolTimeLimit{60};

// Modes 0600 and 0700. The values of fs::perms are the POSIX bits, which is why they can be cast
// to mode_t below.
constexpr fs::perms kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kOwnerOnlyDirectory = fs::perms::owner_all;

Error fileSystemError(const std::string& what, const fs::path& path, const std::string& reason) {
    return Error::withDetails(Kind::fileSystem, "Kestova could not " + what + " " + path.string() + ": " + reason);
}

Expected<Done, Error> setPermissions(const fs::path& path, fs::perms permissions) {
    std::error_code error;
    // Replaces the whole mode rather than adding bits. It follows links, so it is used just on
    // files inside the fresh scratch directory.
    fs::permissions(path, permissions, fs::perm_options::replace, error);
    if (error) return Unexpected{fileSystemError("set the permissions of", path, error.message())};
    return Done{};
}

std::string trimmed(std::string_view text) { return std::string(trimWhitespaceAndNewlines(text)); }

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Undecodable output counts as empty.
std::string utf8OrEmpty(std::string text) { return LocalhostKeyDecoding::isValidUtf8(text) ? text : std::string(); }

}  // namespace

// Handed to openssl as its extension file. certificateTextMatches() and LocalhostCertificateFacts
// look for the authority flag, the server purpose and the three names; dropping one here would
// make each ensureCertificateMaterial() call generate the set again.
const std::string LocalhostCertificateManager::extensionText =
    "basicConstraints=critical,CA:true\n"
    "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1\n"
    "subjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid,issuer";

// The same name is spelled out in certificateTextMatches() and in LocalhostCertificateFacts; all
// of them must change together.
const std::string LocalhostCertificateManager::subjectCommonName = "Kestova Localhost";

// Follows links, as installed tools are often links. The regular-file test is needed because
// access() with X_OK also succeeds for a directory that can be entered.
bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Expected<std::string, Error> readLocalhostFile(const fs::path& path) {
    // Files of the set are ours: never a link, FIFO or device.
    auto text = RegularFileReader::read(path, RegularFileReader::Links::refuse);
    if (!text) return Unexpected{fileSystemError("read", path, text.error().reason)};
    return std::move(*text);
}

LocalhostCertificateManager::LocalhostCertificateManager(LocalhostToolPaths tools) : tools_(std::move(tools)) {}

// Only computes the path; nothing is created or checked here.
fs::path LocalhostCertificateManager::certificateDirectory() const {
    return XdgPaths::dataHome() / appFolderName / certFolderName;
}

namespace {

// A file of the set counts only as itself: a symbolic link there is not ours.
bool isPlainFile(const fs::path& path) {
    // symlink_status looks at the link itself, where status would report its target. A missing
    // file or a failed lookup yields false, since the error is deliberately not reported.
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

// Tells only that the three files exist; their contents, dates and match are left to the calls
// that return the material.
bool LocalhostCertificateManager::hasCertificateMaterial() const {
    const auto directory = certificateDirectory();
    return isPlainFile(directory / certificateFileName) && isPlainFile(directory / privateKeyFileName) &&
           isPlainFile(directory / fingerprintFileName);
}

// Runs a tool to its end and returns its standard output untrimmed. Failure to start, a failing
// exit, a signal and a timeout all become commandFailed with the tool's file name, not its full
// path.
Expected<std::string, Error> LocalhostCertificateManager::runTool(
    const fs::path& path, const std::vector<std::string>& arguments,
    const std::map<std::string, std::optional<std::string>>& environment) {
    const std::string tool = path.filename().string();
    ChildProcessOptions options;
    options.timeout = kToolTimeLimit;
    options.environment = environment;
    auto run = ChildProcess::run(path, arguments, options);
    if (!run) return Unexpected{Error::commandFailed(tool, run.error())};

    const auto& result = *run;
    std::string output = utf8OrEmpty(result.standardOutput);
    if (result.succeeded()) return output;

    std::string details;
    const std::string outputText = trimmed(output);
    const std::string errorText = trimmed(utf8OrEmpty(result.standardError));
    if (!outputText.empty()) details = outputText;
    // Both streams are kept, since tools differ in where they explain themselves: output "a" and
    // error "b" give "a | b".
    if (!errorText.empty()) details += (details.empty() ? "" : " | ") + errorText;
    // The way the process ended is told only when it printed nothing usable; a tool that wrote an
    // error and then timed out is reported by its text.
    if (details.empty()) {
        // Tested before the exit status and signal, so that a run ended by the time limit is named
        // as such.
        if (result.timedOut) {
            details = "timed out after " + std::to_string(kToolTimeLimit.count()) + " s";
        } else if (result.exitStatus) {
            details = "exit " + std::to_string(*result.exitStatus);
        } else {
            details = "signal " + std::to_string(result.terminatingSignal.value_or(0));
        }
    }
    return Unexpected{Error::commandFailed(tool, details)};
}

// Readers see either the old file or the complete new one, because the text goes to a temporary
// file that is renamed at the end. On failure the target keeps its former content and the
// temporary file is removed.
Expected<Done, Error> LocalhostCertificateManager::writeFileAtomically(const fs::path& path, const std::string& text,
                                                                      fs::perms permissions) {
    // The temporary file stands beside the target because rename() works only within one file
    // system.
    fs::path temporary = path;
    temporary += ".tmp-XXXXXX";
    std::string pattern = temporary.string();
    // mkstemp creates a new file exclusively; renaming it over the target
    // replaces whatever was there (a link included) without writing through it.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Unexpected{fileSystemError("write", path, std::strerror(errno))};
    // Sets the exact mode, independent of the umask, before any text is written.
    bool ok = ::fchmod(fd, static_cast<mode_t>(permissions)) == 0;
    std::size_t written = 0;
    // write() may take less than it is offered: of 10 bytes it may accept 6, and the next round
    // offers the remaining 4. An interrupted call is simply repeated.
    while (ok && written < text.size()) {
        const ssize_t got = ::write(fd, text.data() + written, text.size() - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(got);
    }
    // fsync() and close() may change errno, so the write loop's value is kept here.
    const int savedErrno = errno;
    // The data reaches the disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file.
    ok = ok && ::fsync(fd) == 0;
    // close() stands on the left so that it runs after a failure too and the descriptor is not
    // leaked.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(pattern.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(ok ? errno : savedErrno);
        ::unlink(pattern.c_str());
        return Unexpected{fileSystemError("write", path, reason)};
    }
    return Done{};
}

Expected<std::string, Error> LocalhostCertificateManager::openssl(const std::vector<std::string>& arguments) const {
    return runTool(tools_.openssl, arguments);
}

// openssl is tested first, so it is the one reported when both tools are missing.
Expected<Done, Error> LocalhostCertificateManager::checkTools() const {
    if (!isExecutableFile(tools_.openssl)) return Unexpected{Error::of(Kind::opensslUnavailable)};
    if (!isExecutableFile(tools_.certutil)) return Unexpected{Error::of(Kind::securityToolUnavailable)};
    return Done{};
}

// Returns the directory once it exists, belongs to this user and has mode 0700. A directory with a
// wider mode is tightened; one of another owner is refused.
Expected<fs::path, Error> LocalhostCertificateManager::prepareCertificateDirectory() const {
    const auto directory = certificateDirectory();
    std::error_code error;
    fs::create_directories(directory.parent_path(), error);
    if (error) return Unexpected{fileSystemError("create", directory.parent_path(), error.message())};
    // mkdir gives the last folder its narrow mode from the start, which create_directories would
    // not. An existing entry is accepted for now, whatever it is, and judged by the open below.
    if (::mkdir(directory.c_str(), static_cast<mode_t>(kOwnerOnlyDirectory)) != 0 && errno != EEXIST) {
        return Unexpected{fileSystemError("create", directory, std::strerror(errno))};
    }
    // The key lives here: only a real directory of this user will do. A link
    // planted in its place is refused rather than followed, and the mode is
    // fixed on the directory itself, never on a link's target.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, as building the message could change errno.
        const int openError = errno;
        const std::string reason = openError == ELOOP || openError == ENOTDIR
                                       ? "it is a symbolic link or a file, not a directory; remove it and start again"
                                       : std::strerror(openError);
        return Unexpected{fileSystemError("use", directory, reason)};
    }
    // Owner and mode are read and changed through the open descriptor, so they concern the same
    // directory even if the path is replaced meanwhile.
    struct stat info {};
    std::string problem;
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (info.st_uid != ::geteuid()) {
        // The mask 07777 includes the set-id and sticky bits: 0755 and 02700 both differ from 0700
        // and are reset.
        problem = "it belongs to another user; remove it and start again";
    } else if ((info.st_mode & 07777) != static_cast<mode_t>(kOwnerOnlyDirectory) &&
               ::fchmod(fd, static_cast<mode_t>(kOwnerOnlyDirectory)) != 0) {
        problem = std::string("cannot make it private: ") + std::strerror(errno);
    }
    ::close(fd);
    // The message was composed before close(), which could have overwritten errno.
    if (!problem.empty()) return Unexpected{fileSystemError("use", directory, problem)};
    return directory;
}

// openssl exits with 0 when the certificate is still valid after the given number of seconds. A
// tool failure also reads as false here; the caller's text check then separates an unreadable
// certificate from one due for renewal.
bool LocalhostCertificateManager::isOutsideRotationWindow(const fs::path& certificatePath) const {
    return openssl({"x509", "-checkend", std::to_string(rotationLeadTimeSeconds), "-noout", "-in",
                    certificatePath.string()})
        .hasValue();
}

// Searches the printed form of the certificate. openssl versions differ in the spaces around "="
// and in how they print ::1, hence the alternatives; one from each group must occur. False means a
// readable certificate of another kind, an error means that openssl could not print it.
Expected<bool, Error> LocalhostCertificateManager::certificateTextMatches(const fs::path& certificatePath) const {
    auto text = openssl({"x509", "-in", certificatePath.string(), "-noout", "-text"});
    if (!text) return Unexpected{text.error()};
    const std::string& t = *text;
    return containsAny(t, {"Subject: CN=Kestova Localhost", "Subject: CN = Kestova Localhost"}) &&
           containsAny(t, {"DNS:localhost"}) && containsAny(t, {"IP Address:127.0.0.1"}) &&
           containsAny(t, {"IP Address:::1", "IP Address:0:0:0:0:0:0:0:1"}) &&
           containsAny(t, {"TLS Web Server Authentication", "serverAuth"}) &&
           containsAny(t, {"CA:TRUE", "CA:TRUE, pathlen:0"}) &&
           containsAny(t, {"Issuer: CN=Kestova Localhost", "Issuer: CN = Kestova Localhost"});
}

// Brings openssl's output into the form of the fingerprint file: "sha256 Fingerprint=AB:CD" and a
// newline become "abcd".
Expected<std::string, Error> LocalhostCertificateManager::certificateFingerprint(const fs::path& certificatePath) const {
    auto output = openssl({"x509", "-in", certificatePath.string(), "-noout", "-fingerprint", "-sha256"});
    if (!output) return Unexpected{output.error()};
    const auto equals = output->find('=');
    if (equals == std::string::npos) {
        return Unexpected{Error::commandFailed("openssl", "Unable to parse fingerprint output.")};
    }
    std::string digits;
    for (char c : output->substr(equals + 1)) {
        if (c != ':') digits += c;
    }
    return asciiLowercase(trimWhitespaceAndNewlines(digits));
}

Expected<Done, Error> LocalhostCertificateManager::generateCertificateMaterial(const fs::path& certificatePath,
                                                                              const fs::path& privateKeyPath,
                                                                              const fs::path& fingerprintPath) const {
    // openssl writes through whatever its output path names. It works in a
    // scratch directory made new for this run (exclusive, owner-only); the
    // finished files are then renamed into place, replacing (never writing
    // through) whatever stood there.
    std::string pattern = (certificatePath.parent_path() / ".kestova-new-XXXXXX").string();
    // mkdtemp replaces the X's in pattern with the name it chose, so scratch may be taken from it
    // only afterwards. The directory lies beside the final files, which keeps the later renames
    // within one file system.
    if (!::mkdtemp(pattern.data())) {
        return Unexpected{fileSystemError("create", pattern, std::strerror(errno))};
    }
    const fs::path scratch = pattern;
    // Its destructor clears the scratch directory on every return, the failing ones included.
    // After success only the request and the extension file are left in it to remove.
    struct ScratchRemoval {
        fs::path path;
        ~ScratchRemoval() {
            std::error_code ignored;
            fs::remove_all(path, ignored);  // removes links, never follows them
        }
    } removal{scratch};

    const fs::path key = scratch / privateKeyFileName;
    const fs::path request = scratch / requestFileName;
    const fs::path extension = scratch / extensionFileName;
    const fs::path certificate = scratch / certificateFileName;
    const fs::path fingerprintFile = scratch / fingerprintFileName;

    // The order of the steps is fixed: the request needs the key, the certificate needs the
    // request, the key and the extension file, and the fingerprint needs the certificate.
    if (auto r = openssl({"genrsa", "-out", key.string(), "2048"}); !r) return Unexpected{r.error()};
    if (auto r = setPermissions(key, kOwnerOnlyFile); !r) return Unexpected{r.error()};

    if (auto r = openssl({"req", "-new", "-sha256", "-key", key.string(), "-out", request.string(), "-subj",
                          "/CN=" + subjectCommonName});
        !r) {
        return Unexpected{r.error()};
    }
    if (auto r = writeFileAtomically(extension, extensionText, kOwnerOnlyFile); !r) return Unexpected{r.error()};

    // Signing with the request's own key makes issuer and subject the same. The extensions must be
    // given here, because this command does not take them over from the request.
    if (auto r = openssl({"x509", "-req", "-in", request.string(), "-signkey", key.string(), "-out",
                          certificate.string(), "-days", "825", "-sha256", "-extfile", extension.string()});
        !r) {
        return Unexpected{r.error()};
    }
    if (auto r = setPermissions(certificate, kOwnerOnlyFile); !r) return Unexpected{r.error()};

    auto fingerprint = certificateFingerprint(certificate);
    if (!fingerprint) return Unexpected{fingerprint.error()};
    // The newline makes it an ordinary text line; readers trim it before comparing.
    if (auto r = writeFileAtomically(fingerprintFile, *fingerprint + "\n", kOwnerOnlyFile); !r) {
        return Unexpected{r.error()};
    }

    // The fingerprint last: until it is in place the set is incomplete and
    // the next start generates it again.
    for (const auto& [from, to] : {std::pair{key, privateKeyPath}, std::pair{certificate, certificatePath},
                                   std::pair{fingerprintFile, fingerprintPath}}) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return Unexpected{fileSystemError("write", to, std::strerror(errno))};
        }
    }
    return Done{};
}

// Safe to repeat: a complete, matching set outside the rotation window is returned without being
// rewritten.
Expected<LocalhostCertificateMaterial, Error> LocalhostCertificateManager::ensureCertificateMaterial() const {
    if (auto r = checkTools(); !r) return Unexpected{r.error()};
    auto directory = prepareCertificateDirectory();
    if (!directory) return Unexpected{directory.error()};
    const fs::path certificatePath = *directory / certificateFileName;
    const fs::path privateKeyPath = *directory / privateKeyFileName;
    const fs::path fingerprintPath = *directory / fingerprintFileName;

    // One absent file, or a link in its place, makes the whole set count as absent, since the
    // three belong together.
    const bool complete = isPlainFile(certificatePath) && isPlainFile(privateKeyPath) && isPlainFile(fingerprintPath);
    bool regenerate = !complete;
    if (complete) {
        // Both checks always run; an unreadable certificate is an error, not
        // a reason to replace it.
        const bool outsideRotationWindow = isOutsideRotationWindow(certificatePath);
        auto matches = certificateTextMatches(certificatePath);
        if (!matches) return Unexpected{matches.error()};
        if (outsideRotationWindow && *matches) {
            auto fingerprint = certificateFingerprint(certificatePath);
            if (!fingerprint) return Unexpected{fingerprint.error()};
            auto recorded = readLocalhostFile(fingerprintPath);
            if (!recorded) return Unexpected{recorded.error()};
            // The certificate itself is in order here, so a different fingerprint means that the
            // files do not belong together. That is reported to the caller instead of being
            // repaired silently.
            if (*fingerprint != trimmed(*recorded)) return Unexpected{Error::of(Kind::certFingerprintMismatch)};
        } else {
            regenerate = true;
        }
    }
    if (regenerate) {
        if (auto r = generateCertificateMaterial(certificatePath, privateKeyPath, fingerprintPath); !r) {
            return Unexpected{r.error()};
        }
    }

    // Read from disk on both paths, so a newly generated set and a kept one give their fingerprint
    // in the same way.
    auto recorded = readLocalhostFile(fingerprintPath);
    if (!recorded) return Unexpected{recorded.error()};
    return LocalhostCertificateMaterial{certificatePath, privateKeyPath, trimmed(*recorded), *directory};
}

// Neither creates, repairs nor renews anything, and runs no tool. An absent, unsuitable or expired
// set is reported as certMaterialMissing, while a file that cannot be read or parsed keeps its own
// error.
Expected<LocalhostCertificateMaterial, Error> LocalhostCertificateManager::currentCertificateMaterial(
    std::chrono::system_clock::time_point now) const {
    if (auto r = checkTools(); !r) return Unexpected{r.error()};
    const auto directory = certificateDirectory();
    struct stat info {};
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return Unexpected{Error::of(Kind::certMaterialMissing)};
    }
    const fs::path certificatePath = directory / certificateFileName;
    const fs::path privateKeyPath = directory / privateKeyFileName;
    const fs::path fingerprintPath = directory / fingerprintFileName;
    if (!isPlainFile(certificatePath) || !isPlainFile(privateKeyPath) || !isPlainFile(fingerprintPath)) {
        return Unexpected{Error::of(Kind::certMaterialMissing)};
    }
    auto pem = readLocalhostFile(certificatePath);
    if (!pem) return Unexpected{pem.error()};
    auto facts = LocalhostCertificateFacts::fromPem(*pem);
    if (!facts) return Unexpected{facts.error()};
    // Validity is tested at the given moment, without the rotation lead time: a certificate close
    // to its end still passes here, although ensureCertificateMaterial() would already replace it.
    if (!facts->hasLocalhostShape || !facts->isValidAt(now)) return Unexpected{Error::of(Kind::certMaterialMissing)};
    auto recorded = readLocalhostFile(fingerprintPath);
    if (!recorded) return Unexpected{recorded.error()};
    // Checked last, when the certificate is known to be ours and valid, so a mismatch is never
    // reported for an expired one.
    if (facts->fingerprint != trimmed(*recorded)) return Unexpected{Error::of(Kind::certFingerprintMismatch)};
    return LocalhostCertificateMaterial{certificatePath, privateKeyPath, facts->fingerprint, directory};
}

}  // namespace kestova
