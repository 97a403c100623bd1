/*
 * Checks when the trust cache may answer from memory, by counting the certutil runs it causes.
 * Only the cache gets the recording tools; trust is installed and removed through other paths, so
 * those steps don't disturb the count. File times decide whether an answer can be kept, so a test
 * sets them back after each installation.
 */
#include <gtest/gtest.h>

#include "localhost/LocalhostCertificateManager.h"
#include "localhost/LocalhostTrustCache.h"
#include "localhost/LocalhostTrustInstaller.h"
#include "localhost/tests/LocalhostTestTools.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::LocalhostToolScripts;
using kestova::testing::runOrFail;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LocalhostTrustCacheTest : public ::testing::Test {
protected:
    TemporaryHome home;
    TemporaryDirectory toolDirectory{"kestova-tools"};
    LocalhostToolScripts scripts{toolDirectory.path()};
    LocalhostCertificateMaterial material = *LocalhostCertificateManager().ensureCertificateMaterial();
    fs::path database = LocalhostTrustInstaller().sharedDatabaseDirectory();
    LocalhostTrustCache cache{scripts.recordingTools()};

    void installTrust() { ASSERT_TRUE(LocalhostTrustInstaller().identityAfterInstallingTrust(material)); }
    // As if the database had last changed an hour ago, long past the
    // timestamps' granularity.
    void ageDatabase() {
        // Files that don't exist are passed over, so the helper doesn't depend on which ones
        // certutil created.
        for (const char* name : {"cert9.db", "key4.db", "pkcs11.txt"}) {
            const fs::path file = database / name;
            if (fs::exists(file)) fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
        }
    }
    std::size_t certutilRuns() const { return scripts.commands("certutil").size(); }
};

}  // namespace

TEST_F(LocalhostTrustCacheTest, AsksCertutilAgainOnlyWhenTheCertificateOrTheDatabaseChanged) {
    installTrust();
    // Must follow the installation, which has just written the files: an answer about a fresh
    // database isn't kept, and the count would then rise with each call.
    ageDatabase();
    EXPECT_TRUE(cache.isCertificateTrusted(material));
    EXPECT_EQ(certutilRuns(), 2u);  // the listing, then the verification
    EXPECT_TRUE(cache.isCertificateTrusted(material));
    EXPECT_TRUE(cache.isCertificateTrusted(material));
    EXPECT_EQ(certutilRuns(), 2u);

    // Trust removed behind our back: the database changed.
    runOrFail("/usr/bin/certutil", {"-D", "-d", "sql:" + database.string(), "-n", "Kestova Localhost"});
    EXPECT_FALSE(cache.isCertificateTrusted(material));
    const auto afterRemoval = certutilRuns();
    // Only growth is checked, as a certificate that is gone may need fewer runs than the two of a
    // full check.
    EXPECT_GT(afterRemoval, 2u);
    // Changed a moment ago: not kept, as another change in the same instant
    // would not show.
    EXPECT_FALSE(cache.isCertificateTrusted(material));
    EXPECT_GT(certutilRuns(), afterRemoval);

    // A new certificate is a new question.
    installTrust();
    ageDatabase();
    EXPECT_TRUE(cache.isCertificateTrusted(material));
    const auto settled = certutilRuns();
    LocalhostCertificateMaterial other = material;
    // Path and database stay the same, so the fingerprint alone must make the cache ask again.
    other.fingerprint = std::string(64, '0');
    cache.isCertificateTrusted(other);
    EXPECT_GT(certutilRuns(), settled);
}

TEST_F(LocalhostTrustCacheTest, NoDatabaseIsUntrustedWithoutRunningCertutil) {
    EXPECT_FALSE(cache.isCertificateTrusted(material));
    EXPECT_FALSE(cache.isCertificateTrusted(material));
    EXPECT_EQ(certutilRuns(), 0u);
    EXPECT_FALSE(fs::exists(database)) << "checking trust must not create the database";
}
