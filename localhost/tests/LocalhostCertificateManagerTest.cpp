/*
 * Tests the making, checking and reading of the localhost certificate on real files in a temporary
 * home. The manager is given scripts in place of openssl and certutil that record their calls, so
 * a test can tell which commands ran as well as what was left on disk. ensureCertificateMaterial()
 * is the runtime's start: it makes a missing set, replaces one that is expiring or not ours, and
 * refuses one that does not match its recorded fingerprint. currentCertificateMaterial() gives a
 * verdict on the same files without running a tool or changing anything. The certificate, its key
 * and the recorded fingerprint count as one set, so losing one makes the whole set incomplete.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "localhost/LocalhostCertificateFacts.h"
#include "localhost/LocalhostCertificateManager.h"
#include "localhost/tests/LocalhostTestTools.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::LocalhostToolScripts;
using kestova::testing::readFile;
using kestova::testing::runOrFail;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
using kestova::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Kind = LocalhostTlsBootstrapError::Kind;
namespace fs = std::filesystem;

namespace {

// Follows a link to its target, so a caller that must rule out links checks for them separately.
// The mask drops the file type and keeps the permission, set-id and sticky bits.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Members are initialised in the order they are declared, and that order matters: the temporary
// home comes before the manager and the paths, the scripts need their directory, and the manager
// needs the tools. The paths are spelled out here rather than asked of the manager, so a change of
// its layout fails the tests. GoogleTest makes a new fixture, and so a new home, for each test.
class LocalhostCertificateManagerTest : public ::testing::Test {
protected:
    TemporaryHome home;
    TemporaryDirectory toolDirectory{"kestova-tools"};
    LocalhostToolScripts scripts{toolDirectory.path()};
    LocalhostToolPaths tools = scripts.recordingTools();
    LocalhostCertificateManager manager{tools};
    fs::path directory = home.dataHome() / "Kestova/kestova-local-cert";
    fs::path certificate = directory / "kestova-local.crt.pem";
    fs::path key = directory / "kestova-local.key.pem";
    fs::path fingerprintFile = directory / "kestova-local.sha256";

    // For starts that must succeed. A failure is recorded with its description, and the test goes
    // on with empty material.
    LocalhostCertificateMaterial ensure() {
        auto material = manager.ensureCertificateMaterial();
        EXPECT_TRUE(material) << (material ? "" : material.error().description());
        return material ? *material : LocalhostCertificateMaterial{};
    }
};

TEST_F(LocalhostCertificateManagerTest, FirstStartCreatesOwnerOnlyFilesAndNoScratchFiles) {
    // Pins the exact length of the certificate extension text, so that an accidental edit to it
    // shows up here.
    EXPECT_EQ(LocalhostCertificateManager::extensionText.size(), 255u);
    EXPECT_FALSE(manager.hasCertificateMaterial());
    EXPECT_FALSE(fs::exists(home.dataHome() / "Kestova")) << "the check must not create anything";

    const auto material = ensure();
    EXPECT_TRUE(manager.hasCertificateMaterial());
    EXPECT_EQ(material.directoryURL, directory);
    EXPECT_EQ(material.certificatePath, certificate);
    EXPECT_EQ(material.privateKeyPath, key);
    EXPECT_EQ(modeOf(directory), 0700u);
    for (const auto& file : {certificate, key, fingerprintFile}) EXPECT_EQ(modeOf(file), 0600u) << file;
    EXPECT_FALSE(fs::exists(directory / "kestova-local.csr.pem"));
    EXPECT_FALSE(fs::exists(directory / "kestova-local-leaf.ext"));
    // Exactly the certificate, the key and the fingerprint: the count also catches a leftover
    // under a name not tested above.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 3);

    EXPECT_THAT(material.fingerprint, ::testing::MatchesRegex("[0-9a-f]{64}"));
    // The file holds the fingerprint and a line feed; a later start has to trim it before
    // comparing.
    EXPECT_EQ(readFile(fingerprintFile), material.fingerprint + "\n");

    // What openssl itself says about the certificate it made.
    const std::string text = runOrFail("/usr/bin/openssl", {"x509", "-in", certificate.string(), "-noout", "-text"});
    // These are openssl's own words, so the test depends on how the installed openssl prints a
    // certificate.
    for (const char* expected : {"Subject: CN = Kestova Localhost", "Issuer: CN = Kestova Localhost", "CA:TRUE",
                                 "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
                                 "TLS Web Server Authentication", "sha256WithRSAEncryption", "Public-Key: (2048 bit)",
                                 "Certificate Sign, CRL Sign"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
    // Valid for 825 days.
    runOrFail("/usr/bin/openssl", {"x509", "-checkend", std::to_string(824 * 86400), "-noout", "-in", certificate.string()});
    // With -checkend, openssl succeeds if the certificate is still valid that many seconds from
    // now. Passing at 824 days and failing at 826 brackets 825 with a day on either side, so the
    // time the test takes does not matter.
    auto beyond = LocalhostCertificateManager::runTool(
        "/usr/bin/openssl", {"x509", "-checkend", std::to_string(826 * 86400), "-noout", "-in", certificate.string()});
    EXPECT_FALSE(beyond);
    EXPECT_TRUE(scripts.commands("certutil").empty());
}

TEST_F(LocalhostCertificateManagerTest, PlantedLinksAreReplacedNeverWrittenThrough) {
    // Someone else's file, reachable by a link planted where a file of an
    // incomplete set belongs.
    TemporaryDirectory elsewhere{"kestova-elsewhere"};
    const fs::path victim = elsewhere.path() / "victim";
    struct Case {
        const char* name;
        fs::path link;
    };
    // Each turn starts with a directory that holds only the planted link, so the set is incomplete
    // and all three files have to be made.
    for (const Case& c : {Case{"key", key}, Case{"certificate", certificate}, Case{"fingerprint", fingerprintFile}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory);
        fs::create_directories(directory);
        writeFile(victim, "not yours\n");
        // A mode other than 0600 lets the test notice a change of permissions made through the
        // link, not only a write.
        fs::permissions(victim, fs::perms(0644), fs::perm_options::replace);
        fs::create_symlink(victim, c.link);

        const auto material = ensure();
        EXPECT_EQ(readFile(victim), "not yours\n");
        EXPECT_EQ(modeOf(victim), 0644u);
        for (const auto& file : {certificate, key, fingerprintFile}) {
            // symlink_status() looks at the entry itself and not at its target, so this proves
            // that the link is gone.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
            EXPECT_EQ(modeOf(file), 0600u) << file;
        }
        EXPECT_EQ(readFile(fingerprintFile), material.fingerprint + "\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 3);
    }
}

TEST_F(LocalhostCertificateManagerTest, TheDirectoryMustBeARealDirectoryOfThisUser) {
    // A linked directory is refused and its target left as it was.
    TemporaryDirectory elsewhere{"kestova-elsewhere"};
    // Set to 0755 so that tightening the target to 0700 through the link would be visible below.
    fs::permissions(elsewhere.path(), fs::perms(0755), fs::perm_options::replace);
    // Only the parent is created, which leaves the directory's own name free for the link.
    fs::create_directories(directory.parent_path());
    fs::create_symlink(elsewhere.path(), directory);
    auto refused = manager.ensureCertificateMaterial();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::fileSystem);
    EXPECT_EQ(refused.error().description(),
              "Kestova could not use " + directory.string() +
                  ": it is a symbolic link or a file, not a directory; remove it and start again");
    EXPECT_EQ(modeOf(elsewhere.path()), 0755u);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // The refusal comes before any openssl command, so no key is made for a directory that cannot
    // be used.
    EXPECT_TRUE(scripts.commands("openssl").empty());

    // A real directory of ours that others may read is made private.
    fs::remove(directory);
    // The removal above took away the link and not its target, so a real directory can now take
    // its name.
    fs::create_directory(directory);
    // Set explicitly because the mode given by create_directory() depends on the umask.
    fs::permissions(directory, fs::perms(0755), fs::perm_options::replace);
    ensure();
    EXPECT_EQ(modeOf(directory), 0700u);
}

TEST_F(LocalhostCertificateManagerTest, LaterStartOnlyChecksTheCertificate) {
    const auto first = ensure();
    // Forgets the commands of the first start, so that the list below holds only those of the
    // second.
    scripts.clearCommands("openssl");

    const auto second = ensure();
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    const std::string path = certificate.string();
    // The order is part of the check: first that the certificate lasts another 30 days (2592000
    // seconds), then its text, then its fingerprint. No command here makes a key or a certificate.
    EXPECT_THAT(scripts.commands("openssl"),
                ElementsAre("x509 -checkend 2592000 -noout -in " + path, "x509 -in " + path + " -noout -text",
                            "x509 -in " + path + " -noout -fingerprint -sha256"));
    EXPECT_TRUE(scripts.commands("certutil").empty());
}

TEST_F(LocalhostCertificateManagerTest, ExpiringOrForeignCertificatesAreRegenerated) {
    struct Case {
        const char* name;
        const char* subject;
        int days;
        bool localhostExtensions;
    };
    // The first certificate fails only on time: its 10 days are less than the 30 a start asks for.
    // The second has time enough but another name and no localhost extensions.
    for (const Case& c : {Case{"expiring in 10 days", "Kestova Localhost", 10, true},
                          Case{"another name", "example.test", 825, false}}) {
        SCOPED_TRACE(c.name);
        ensure();
        // Replaces the certificate and key but not the recorded fingerprint, which now belongs to
        // the earlier certificate. Regeneration must therefore be decided before the fingerprints
        // are compared, or the start would end in a mismatch error.
        kestova::testing::makeCertificate(toolDirectory.path(), c.subject, c.days, certificate, key,
                                          c.localhostExtensions);
        const std::string replaced = runOrFail("/usr/bin/openssl", {"x509", "-in", certificate.string(), "-noout",
                                                                    "-fingerprint", "-sha256"});
        const std::string replacedKey = readFile(key);

        const auto material = ensure();
        EXPECT_EQ(readFile(fingerprintFile), material.fingerprint + "\n");
        std::string replacedDigits;
        // openssl prints the digest after an equals sign as upper-case pairs with colons, so AB:CD
        // becomes abcd. Without this the two texts would differ in form alone and the comparison
        // below would prove nothing.
        for (char ch : replaced.substr(replaced.find('=') + 1)) {
            if (ch != ':' && ch != '\n') replacedDigits += static_cast<char>(std::tolower(ch));
        }
        EXPECT_NE(material.fingerprint, replacedDigits);
        EXPECT_NE(readFile(key), replacedKey);
        EXPECT_EQ(modeOf(key), 0600u);
        // The new certificate passes the checks of a later start.
        scripts.clearCommands("openssl");
        EXPECT_EQ(ensure().fingerprint, material.fingerprint);
        // Three commands are the checks of a later start and nothing more, so the new certificate
        // was kept.
        EXPECT_EQ(scripts.commands("openssl").size(), 3u);
    }
}

TEST_F(LocalhostCertificateManagerTest, RecordedFingerprintMustMatchExactly) {
    const auto material = ensure();
    std::string upper = material.fingerprint;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));

    // The same digits in upper case are already a mismatch: the comparison is exact, and a
    // mismatch is an error rather than a reason to make a new certificate.
    writeFile(fingerprintFile, upper + "\n");
    auto refused = manager.ensureCertificateMaterial();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::certFingerprintMismatch);
    EXPECT_EQ(refused.error().description(), "Kestova detected a problem with its Kestova local certificate.");
    EXPECT_EQ(readFile(fingerprintFile), upper + "\n") << "nothing is regenerated on a mismatch";

    // Only white space around the digits is forgiven. Getting the same fingerprint back shows that
    // nothing was regenerated.
    writeFile(fingerprintFile, "  \t" + material.fingerprint + "  \n\n ");
    EXPECT_EQ(ensure().fingerprint, material.fingerprint);
}

// Without the record there is nothing to compare the certificate with, so it is not simply
// recorded again: key and certificate are both made anew.
TEST_F(LocalhostCertificateManagerTest, MissingFingerprintFileAloneRegeneratesKeyAndCertificate) {
    const auto first = ensure();
    const std::string firstKey = readFile(key);
    fs::remove(fingerprintFile);
    const auto second = ensure();
    EXPECT_NE(second.fingerprint, first.fingerprint);
    EXPECT_NE(readFile(key), firstKey);
}

TEST_F(LocalhostCertificateManagerTest, UnreadableCertificateIsAnErrorNotARegeneration) {
    ensure();
    // openssl also exits with a failure for a certificate that expires too soon, so the manager
    // has to tell the two apart. This one is reported and the file left as it is.
    writeFile(certificate, "this is not a certificate\n");
    auto result = manager.ensureCertificateMaterial();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::commandFailed);
    EXPECT_EQ(result.error().tool, "openssl");
    // The text comes from openssl and can differ between its versions, so it is only required to
    // be there.
    EXPECT_FALSE(result.error().details.empty());
    EXPECT_THAT(result.error().description(), StartsWith("openssl command failed: "));
    EXPECT_EQ(readFile(certificate), "this is not a certificate\n");
}

TEST_F(LocalhostCertificateManagerTest, FailingToolReportsItsOutputOrExitStatus) {
    struct Case {
        const char* body;
        const char* details;
    };
    // The details are standard output, then standard error, each trimmed and joined by a bar: "
    // out " and "err\n" give "out | err". When one stream is empty the other stands alone, and the
    // exit status is used only when both are.
    for (const Case& c : {Case{"exit 3", "exit 3"}, Case{"echo ' out '; echo 'err\n' >&2; exit 1", "out | err"},
                          Case{"echo problem >&2; exit 2", "problem"}}) {
        SCOPED_TRACE(c.body);
        LocalhostCertificateManager failing({scripts.script("failing-openssl", c.body), "/usr/bin/certutil"});
        auto result = failing.ensureCertificateMaterial();
        ASSERT_FALSE(result);
        // The tool is named by the file name of its path, here "failing-openssl", without the
        // directory.
        EXPECT_EQ(result.error(), LocalhostTlsBootstrapError::commandFailed("failing-openssl", c.details));
    }
    // Named after the tool it runs.
    const auto silent = scripts.script("openssl", "exit 7");
    auto result = LocalhostCertificateManager::runTool(silent, {"version"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "openssl command failed: exit 7");
}

TEST_F(LocalhostCertificateManagerTest, MissingToolsAreReportedBeforeAnythingIsCreated) {
    const fs::path absent = toolDirectory.path() / "absent";
    // This file exists but is not executable, which must count the same as having no tool.
    const fs::path notExecutable = toolDirectory.path() / "plain-file";
    writeFile(notExecutable, "#!/bin/sh\n");
    struct Case {
        LocalhostToolPaths tools;
        Kind kind;
    };
    // openssl is looked at first, so with both tools absent the error names openssl.
    for (const Case& c : {Case{{absent, "/usr/bin/certutil"}, Kind::opensslUnavailable},
                          Case{{notExecutable, "/usr/bin/certutil"}, Kind::opensslUnavailable},
                          Case{{"/usr/bin/openssl", absent}, Kind::securityToolUnavailable},
                          Case{{absent, absent}, Kind::opensslUnavailable}}) {
        auto result = LocalhostCertificateManager(c.tools).ensureCertificateMaterial();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
    }
    // The home is shared by all the cases above, so this one check covers them all.
    EXPECT_FALSE(fs::exists(home.dataHome() / "Kestova"));
}

// The readiness check's reading: in-process, and it changes nothing.
TEST_F(LocalhostCertificateManagerTest, CurrentMaterialIsReadWithoutToolsAndChangesNothing) {
    // With no files the answer is an error and not a new certificate; making one is left to
    // ensureCertificateMaterial().
    auto none = manager.currentCertificateMaterial();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, Kind::certMaterialMissing);
    EXPECT_FALSE(fs::exists(home.dataHome() / "Kestova")) << "the check must not create anything";

    const auto made = ensure();
    scripts.clearCommands("openssl");
    // Everything but the verdict must agree with what the start returned, and the empty command
    // lists below show that it was read without a tool.
    auto current = manager.currentCertificateMaterial();
    ASSERT_TRUE(current) << current.error().description();
    EXPECT_EQ(current->certificatePath, made.certificatePath);
    EXPECT_EQ(current->privateKeyPath, made.privateKeyPath);
    EXPECT_EQ(current->fingerprint, made.fingerprint);
    EXPECT_EQ(current->directoryURL, made.directoryURL);
    EXPECT_TRUE(scripts.commands("openssl").empty());
    EXPECT_TRUE(scripts.commands("certutil").empty());

    // The same fingerprint openssl reports.
    const std::string reported = runOrFail("/usr/bin/openssl", {"x509", "-in", certificate.string(), "-noout",
                                                                "-fingerprint", "-sha256"});
    // Brings openssl's form, upper-case pairs with colons, to the plain lower-case digits the
    // manager uses.
    std::string digits;
    for (char ch : reported.substr(reported.find('=') + 1)) {
        if (ch != ':' && ch != '\n') digits += static_cast<char>(std::tolower(ch));
    }
    EXPECT_EQ(current->fingerprint, digits);

    // Valid for 825 days from its making, not after.
    const auto facts = *LocalhostCertificateFacts::fromPem(readFile(certificate));
    EXPECT_TRUE(facts.hasLocalhostShape);
    // The time is passed in, so both ends can be tested to the second without waiting. The last
    // second before notAfter is still valid, notAfter itself is not, and a time before notBefore
    // is refused as well.
    EXPECT_TRUE(manager.currentCertificateMaterial(facts.notAfter - std::chrono::seconds(1)));
    EXPECT_EQ(manager.currentCertificateMaterial(facts.notAfter).error().kind, Kind::certMaterialMissing);
    EXPECT_EQ(manager.currentCertificateMaterial(facts.notBefore - std::chrono::seconds(1)).error().kind,
              Kind::certMaterialMissing);
}

TEST_F(LocalhostCertificateManagerTest, CurrentMaterialAnswersForTheFilesAsTheyStand) {
    struct Case {
        const char* name;
        const char* subject;  // a replacement certificate, or none
        int days;
        bool localhostExtensions;
        bool recordItsFingerprint;
        std::optional<Kind> failure;
    };
    // The first row would be replaced at a start, with 10 days left against the 30 asked for, yet
    // it is usable now. In the two rows with the wrong shape the fingerprint is recorded
    // correctly, so the shape alone causes the failure.
    const Case cases[] = {
        // Rotation is the runtime start's business: the check keeps it.
        {"inside the rotation window", "Kestova Localhost", 10, true, true, std::nullopt},
        {"another name", "example.test", 825, false, true, Kind::certMaterialMissing},
        {"our name without the localhost extensions", "Kestova Localhost", 825, false, true, Kind::certMaterialMissing},
        {"not the recorded certificate", "Kestova Localhost", 825, true, false, Kind::certFingerprintMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory);
        ensure();
        kestova::testing::makeCertificate(toolDirectory.path(), c.subject, c.days, certificate, key, c.localhostExtensions);
        // When this is skipped, the file still holds the fingerprint of the certificate ensure()
        // made, which gives the mismatch of the last row.
        if (c.recordItsFingerprint) {
            writeFile(fingerprintFile, LocalhostCertificateFacts::fromPem(readFile(certificate))->fingerprint + "\n");
        }
        // Kept to be compared after the check, so that a repair or a rewrite on a failing row
        // would be noticed.
        const std::string certificateBefore = readFile(certificate);
        const std::string fingerprintBefore = readFile(fingerprintFile);
        scripts.clearCommands("openssl");
        auto current = manager.currentCertificateMaterial();
        if (c.failure) {
            ASSERT_FALSE(current);
            EXPECT_EQ(current.error().kind, *c.failure);
        } else {
            EXPECT_TRUE(current) << current.error().description();
        }
        EXPECT_EQ(readFile(certificate), certificateBefore);
        EXPECT_EQ(readFile(fingerprintFile), fingerprintBefore);
        EXPECT_TRUE(scripts.commands("openssl").empty());
    }

    // Damaged, partial or misplaced files are not ready either.
    fs::remove_all(directory);
    ensure();
    writeFile(certificate, "this is not a certificate\n");
    // A start reports the same damage as a failed openssl command; here no tool runs, so the
    // reading has a kind of its own.
    EXPECT_EQ(manager.currentCertificateMaterial().error().kind, Kind::identityMaterialInvalid);
    fs::remove_all(directory);
    ensure();
    fs::remove(key);
    EXPECT_EQ(manager.currentCertificateMaterial().error().kind, Kind::certMaterialMissing);
    TemporaryDirectory elsewhere{"kestova-elsewhere"};
    fs::remove_all(directory);
    // A linked directory counts as having no material, even though a start refuses it with a file
    // system error.
    fs::create_symlink(elsewhere.path(), directory);
    EXPECT_EQ(manager.currentCertificateMaterial().error().kind, Kind::certMaterialMissing);
    fs::remove(directory);
    // Makes a complete, usable set again, so that the absent certutil is the only thing left to
    // fail on.
    ensure();
    // The reading runs neither tool but still asks that they exist, since a certificate alone does
    // not make the setup ready.
    EXPECT_EQ(LocalhostCertificateManager({"/usr/bin/openssl", toolDirectory.path() / "absent"})
                  .currentCertificateMaterial()
                  .error()
                  .kind,
              Kind::securityToolUnavailable);
}

}  // namespace
