/*
 * Runs the trust installer against real NSS databases under a temporary home and reads them back
 * with certutil, so the installer's own answers are checked against what the databases hold. The
 * fixture first creates the certificate material and its DER form. Each test then prepares
 * databases, calls the installer and compares the entries under the "Kestova Localhost" name. One
 * test puts scripts or a missing path in place of certutil to provoke errors, and the last removes
 * the key file to check that file errors come through.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "localhost/LocalhostCertificateManager.h"
#include "localhost/LocalhostKeyDecoding.h"
#include "localhost/LocalhostTrustInstaller.h"
#include "localhost/tests/LocalhostTestTools.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::LocalhostToolScripts;
using kestova::testing::makeCertificate;
using kestova::testing::readFile;
using kestova::testing::runOrFail;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
using Kind = LocalhostTlsBootstrapError::Kind;
namespace fs = std::filesystem;

namespace {

// The text expected whenever certutil can be run but the certificate is not trusted at an
// automatic start; the tests compare whole errors, so the wording must match exactly.
const std::string kAutomaticTrustText =
    "Kestova local connection is not available during automatic startup. Return to Kestova and try enabling the "
    "secure local connection again.";

// The "sql:" prefix selects NSS's SQLite format, whose certificates live in cert9.db, the file the
// tests look for.
std::string database(const fs::path& directory) { return "sql:" + directory.string(); }

void createDatabase(const fs::path& directory) {
    fs::create_directories(directory);
    // certutil needs the directory to exist already, and the empty password keeps it from
    // prompting, which would stall the test.
    runOrFail("/usr/bin/certutil", {"-N", "-d", database(directory), "--empty-password"});
}

// The DER of every certificate the database holds under our name.
std::vector<Bytes> certificatesNamedKestova(const fs::path& directory) {
    // With a name and -a, certutil prints the certificates under that name as PEM blocks, one
    // after another, so duplicates show up too.
    auto listed = LocalhostCertificateManager::runTool(
        "/usr/bin/certutil", {"-L", "-d", database(directory), "-n", "Kestova Localhost", "-a"});
    std::vector<Bytes> result;
    // A run without a result counts as no certificates, so callers can simply compare lists.
    if (!listed) return result;
    const std::string end = "-----END CERTIFICATE-----";
    // Each pass cuts out one block with both its markers: a block starting at 0 whose 25-character
    // end marker starts at 900 gives 925 characters. The search then resumes at the end marker,
    // which cannot match the begin marker, so it moves on to the next block.
    for (std::size_t at = 0; (at = listed->find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
        const auto stop = listed->find(end, at);
        result.push_back(*LocalhostKeyDecoding::pemBlockData(listed->substr(at, stop + end.size() - at), {"CERTIFICATE"}));
        at = stop;
    }
    return result;
}

class LocalhostTrustInstallerTest : public ::testing::Test {
protected:
    // Members are built in the order declared, so the temporary home is in place before the
    // material is created and before the installer, which takes no paths, looks for its databases.
    TemporaryHome home;
    TemporaryDirectory toolDirectory{"kestova-tools"};
    LocalhostToolScripts scripts{toolDirectory.path()};
    LocalhostCertificateMaterial material = *LocalhostCertificateManager().ensureCertificateMaterial();
    // Kept as DER because that is what certificatesNamedKestova returns, so equality does not
    // depend on how the PEM text is laid out.
    Bytes ourCertificate = *LocalhostKeyDecoding::pemBlockData(readFile(material.certificatePath), {"CERTIFICATE"});
    LocalhostTrustInstaller installer;

    void addForeignCertificate(const fs::path& directory, const std::string& trust) {
        static int serial = 0;
        // The counter gives each certificate its own file, foreign1.pem, then foreign2.pem and so
        // on, while the key file's path is shared because only the certificate is added to the
        // database.
        const fs::path certificate = toolDirectory.path() / ("foreign" + std::to_string(++serial) + ".pem");
        makeCertificate(toolDirectory.path(), "Kestova Localhost", 30, certificate, toolDirectory.path() / "foreign.key", true);
        runOrFail("/usr/bin/certutil", {"-A", "-d", database(directory), "-t", trust, "-n", "Kestova Localhost", "-i",
                                        certificate.string()});
    }
};

TEST_F(LocalhostTrustInstallerTest, FreshHomeGetsTheSharedDatabaseChromiumReads) {
    const fs::path shared = home.dataHome() / "pki/nssdb";
    EXPECT_EQ(installer.sharedDatabaseDirectory(), shared);
    EXPECT_FALSE(installer.isCertificateTrusted(material.certificatePath));
    auto automatic = installer.identityForAutomaticStart(material);
    ASSERT_FALSE(automatic);
    // Automatic start may only use trust that is already there, so it refuses here instead of
    // installing it.
    EXPECT_EQ(automatic.error(), LocalhostTlsBootstrapError::withDetails(Kind::trustInstallFailed, kAutomaticTrustText));
    EXPECT_FALSE(fs::exists(shared)) << "checking trust must not create the database";

    auto identity = installer.identityAfterInstallingTrust(material);
    ASSERT_TRUE(identity) << identity.error().description();
    EXPECT_EQ(identity->certificateDer(), ourCertificate);
    EXPECT_TRUE(fs::exists(shared / "cert9.db"));
    struct stat info {};
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; 0700 leaves access to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The next test shows that an existing ~/.pki/nssdb is taken as the shared database, so
    // creating one here would change which directory is used.
    EXPECT_FALSE(fs::exists(home.home() / ".pki"));

    EXPECT_THAT(certificatesNamedKestova(shared), ::testing::ElementsAre(ourCertificate));
    const std::string listing = runOrFail("/usr/bin/certutil", {"-L", "-d", database(shared)});
    // certutil lists trust as SSL, S/MIME and object signing, separated by commas. "C,," therefore
    // means a CA trusted to issue SSL server certificates and nothing more.
    EXPECT_THAT(listing, ::testing::ContainsRegex("Kestova Localhost +C,,"));
    EXPECT_TRUE(installer.isCertificateTrusted(material.certificatePath));
    EXPECT_TRUE(installer.identityForAutomaticStart(material));
}

TEST_F(LocalhostTrustInstallerTest, ExistingDatabasesGetTrustAndLoseEarlierCertificates) {
    const fs::path pki = home.home() / ".pki/nssdb";
    const fs::path firefox = home.home() / ".mozilla/firefox/abcd.default-release";
    const fs::path firefoxXdg = home.configHome() / "mozilla/firefox/efgh.default";
    const fs::path profileWithoutDatabase = home.home() / ".mozilla/firefox/unused";
    // The snaps' own homes: Chromium's behind the "current" revision link.
    const fs::path snapChromium = home.home() / "snap/chromium/current/.pki/nssdb";
    const fs::path snapFirefox = home.home() / "snap/firefox/common/.mozilla/firefox/ijkl.default";
    // The link's target is relative, so "current" resolves to the 2406 directory beside it. That
    // directory must exist before createDatabase makes folders through the link.
    fs::create_directories(home.home() / "snap/chromium/2406");
    fs::create_directory_symlink("2406", home.home() / "snap/chromium/current");
    for (const auto& directory : {pki, firefox, firefoxXdg, snapChromium, snapFirefox}) {
        createDatabase(directory);
        // Two certificates under the same name check that the installer clears all of them and
        // does not stop at the first.
        addForeignCertificate(directory, "C,,");
        addForeignCertificate(directory, "C,,");
    }
    fs::create_directories(profileWithoutDatabase);
    EXPECT_EQ(installer.sharedDatabaseDirectory(), pki);
    // Order is left open because directories are listed in no fixed order; the shared database and
    // the profile without one must not appear.
    EXPECT_THAT(installer.otherDatabaseDirectories(),
                ::testing::UnorderedElementsAre(firefox, firefoxXdg, snapChromium, snapFirefox));
    // The other certificates do carry "C,," trust, so the check has to compare the certificate
    // itself and not just its name and flags.
    EXPECT_FALSE(installer.isCertificateTrusted(material.certificatePath)) << "another certificate under our name";

    auto identity = installer.identityAfterInstallingTrust(material);
    ASSERT_TRUE(identity) << identity.error().description();
    for (const auto& directory : {pki, firefox, firefoxXdg, snapChromium, snapFirefox}) {
        // Exactly one entry means both foreign certificates are gone and ours was added once.
        EXPECT_THAT(certificatesNamedKestova(directory), ::testing::ElementsAre(ourCertificate)) << directory;
    }
    EXPECT_FALSE(fs::exists(home.dataHome() / "pki")) << "the shared database is ~/.pki/nssdb here";
    EXPECT_FALSE(fs::exists(profileWithoutDatabase / "cert9.db"));
    EXPECT_TRUE(installer.isCertificateTrusted(material.certificatePath));

    // Despite its name, this call also takes out the certificate installed just above: no entry
    // under the name is left in any of the five databases, and trust is gone with it.
    installer.removeStaleLocalhostCertificates();
    for (const auto& directory : {pki, firefox, firefoxXdg, snapChromium, snapFirefox}) EXPECT_TRUE(certificatesNamedKestova(directory).empty());
    EXPECT_FALSE(installer.isCertificateTrusted(material.certificatePath));
}

TEST_F(LocalhostTrustInstallerTest, OurCertificateWithoutSslCaTrustIsNotTrusted) {
    const fs::path shared = home.dataHome() / "pki/nssdb";
    createDatabase(shared);
    // The flags ",," store the certificate without any trust, so it is present but must not count
    // as trusted. Installing then has to raise its trust without leaving a second entry.
    runOrFail("/usr/bin/certutil", {"-A", "-d", database(shared), "-t", ",,", "-n", "Kestova Localhost", "-i",
                                    material.certificatePath.string()});
    EXPECT_FALSE(installer.isCertificateTrusted(material.certificatePath));
    EXPECT_TRUE(installer.identityAfterInstallingTrust(material));
    EXPECT_THAT(certificatesNamedKestova(shared), ::testing::ElementsAre(ourCertificate));
    EXPECT_TRUE(installer.isCertificateTrusted(material.certificatePath));
}

TEST_F(LocalhostTrustInstallerTest, TrustToolProblemsAreReported) {
    struct Case {
        const char* name;
        fs::path certutil;
        LocalhostTlsBootstrapError afterInstalling;
        LocalhostTlsBootstrapError automatic;
    };
    // A certutil that cannot be found gives this same error on both paths. One that runs but fails
    // gives a specific error after installing and the general refusal at automatic start.
    const auto unavailable = LocalhostTlsBootstrapError::of(Kind::securityToolUnavailable);
    const auto automaticRefusal = LocalhostTlsBootstrapError::withDetails(Kind::trustInstallFailed, kAutomaticTrustText);
    // "failing" exits with 1 on every call, so adding the certificate is refused. The no-op script
    // accepts -A and -N but fails for everything else, -L included, so adding seems to work and
    // only reading the trust back shows that nothing was stored.
    const std::vector<Case> cases = {
        {"missing", toolDirectory.path() / "absent", unavailable, unavailable},
        {"failing", scripts.script("certutil", "echo 'SEC_ERROR_READ_ONLY' >&2; exit 1"),
         LocalhostTlsBootstrapError::withDetails(Kind::trustInstallFailed,
                                                 "The system did not accept the Kestova local certificate."),
         automaticRefusal},
        {"succeeding without effect", scripts.script("certutil-noop", "case \"$1\" in -A|-N) exit 0;; esac; exit 1"),
         LocalhostTlsBootstrapError::withDetails(Kind::trustInstallFailed,
                                                 "Kestova local certificate permission was not granted."),
         automaticRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // openssl stays the real one, so certutil is the only thing that differs between the
        // cases.
        const LocalhostTrustInstaller broken({"/usr/bin/openssl", c.certutil});
        auto afterInstalling = broken.identityAfterInstallingTrust(material);
        ASSERT_FALSE(afterInstalling);
        EXPECT_EQ(afterInstalling.error(), c.afterInstalling);
        auto automatic = broken.identityForAutomaticStart(material);
        ASSERT_FALSE(automatic);
        EXPECT_EQ(automatic.error(), c.automatic);
    }
    EXPECT_EQ(LocalhostTlsBootstrapError::of(Kind::securityToolUnavailable).description(),
              "Kestova could not find certutil (package libnss3-tools), which it needs for its local connection.");
}

TEST_F(LocalhostTrustInstallerTest, LoadIdentityPassesFileErrorsOn) {
    // The fixture has already created the key, so the error can only come from loading it. The
    // path in the text tells the user which file is missing.
    fs::remove(material.privateKeyPath);
    auto identity = installer.loadIdentity(material);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, Kind::fileSystem);
    EXPECT_THAT(identity.error().description(), ::testing::HasSubstr(material.privateKeyPath.string()));
}

}  // namespace
