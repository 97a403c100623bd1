#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Base64.h"
#include "localhost/LocalhostKeyDecoding.h"
#include "localhost/LocalhostTlsBootstrap.h"
#include "localhost/LocalhostTlsIdentity.h"
#include "localhost/tests/LocalhostTestTools.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace kestova::LocalhostKeyDecoding;
using kestova::testing::readFile;
using kestova::testing::runOrFail;
using kestova::testing::TemporaryDirectory;
using Kind = LocalhostTlsBootstrapError::Kind;
namespace fs = std::filesystem;

namespace {

const std::string kParseText = "Kestova could not parse its local private key.";

std::string withCrLf(const std::string& text) {
    std::string result;
    for (char c : text) result += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return result;
}

std::string pem(const std::string& label, const Bytes& der) {
    const std::string body = base64Encode(der);
    std::string text = "-----BEGIN " + label + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    return text + "-----END " + label + "-----\n";
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Keys and certificates made once by the real openssl.
class LocalhostKeyDecodingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory("kestova-keys");
        const fs::path d = directory->path();
        const std::string openssl = "/usr/bin/openssl";
        runOrFail(openssl, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", (d / "pkcs8.pem").string()});
        runOrFail(openssl, {"rsa", "-in", (d / "pkcs8.pem").string(), "-traditional", "-out", (d / "pkcs1.pem").string()});
        runOrFail(openssl, {"rsa", "-in", (d / "pkcs8.pem").string(), "-traditional", "-outform", "DER", "-out",
                            (d / "pkcs1.der").string()});
        runOrFail(openssl, {"pkcs8", "-topk8", "-nocrypt", "-in", (d / "pkcs8.pem").string(), "-outform", "DER",
                            "-out", (d / "pkcs8.der").string()});
        runOrFail(openssl, {"req", "-x509", "-key", (d / "pkcs8.pem").string(), "-out", (d / "cert.pem").string(),
                            "-days", "2", "-subj", "/CN=Kestova Localhost"});
        runOrFail(openssl, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                            (d / "ec.pem").string()});
        runOrFail(openssl, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                            (d / "other.pem").string()});
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }
    static std::string file(const char* name) { return readFile(directory->path() / name); }
    static inline TemporaryDirectory* directory = nullptr;
};

TEST_F(LocalhostKeyDecodingTest, Pkcs1AndPkcs8KeysLoadWithEitherLineEnd) {
    const Bytes pkcs1 = bytesOf(file("pkcs1.der"));
    ASSERT_EQ(file("pkcs1.pem").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    ASSERT_EQ(file("pkcs8.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    for (const char* keyFile : {"pkcs1.pem", "pkcs8.pem"}) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(keyFile) + (crlf ? " CR LF" : " LF"));
            const std::string keyPem = crlf ? withCrLf(file(keyFile)) : file(keyFile);
            const std::string certificatePem = crlf ? withCrLf(file("cert.pem")) : file("cert.pem");
            auto keyData = privateKeyData(keyPem);
            ASSERT_TRUE(keyData) << keyData.error().description();
            EXPECT_EQ(*keyData, pkcs1);

            auto identity = LocalhostTlsIdentity::fromPem(certificatePem, keyPem);
            ASSERT_TRUE(identity) << identity.error().description();
            EXPECT_TRUE(tlsPreflight(*identity, true));
            EXPECT_EQ(identity->certificateDer(), pemBlockData(certificatePem, {"CERTIFICATE"}));
        }
    }
}

TEST_F(LocalhostKeyDecodingTest, BadIdentityMaterialIsNamed) {
    Bytes trailing = bytesOf(file("pkcs8.der"));
    trailing.push_back(0x00);
    struct Case {
        const char* name;
        std::string certificatePem;
        std::string keyPem;
        std::string details;
    };
    const std::vector<Case> cases = {
        {"elliptic-curve PKCS#8 key", file("cert.pem"), file("ec.pem"),
         "Kestova found an unsupported private key format for its local certificate."},
        {"byte after the PKCS#8 sequence", file("cert.pem"), pem("PRIVATE KEY", trailing), kParseText},
        {"no key block", file("cert.pem"), file("cert.pem"), "Kestova could not decode its local private key."},
        {"key block that is not base64", file("cert.pem"), "-----BEGIN PRIVATE KEY-----\n%%%\n-----END PRIVATE KEY-----\n",
         "Kestova could not decode its local private key."},
        {"no certificate block", file("pkcs8.pem"), file("pkcs8.pem"), "Kestova could not decode its local TLS certificate."},
        {"certificate block that is no certificate", pem("CERTIFICATE", bytesOf("not DER")), file("pkcs8.pem"),
         "Kestova could not decode its local TLS certificate."},
        {"key of another certificate", file("cert.pem"), file("other.pem"),
         "Kestova could not assemble its secure local identity from the local certificate and private key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto identity = LocalhostTlsIdentity::fromPem(c.certificatePem, c.keyPem);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), LocalhostTlsBootstrapError::withDetails(Kind::identityMaterialInvalid, c.details));
        EXPECT_EQ(identity.error().description(), c.details);
    }
    // A PKCS#1 block that is no RSA key: OpenSSL's reason, or the fallback text.
    auto notAKey = LocalhostTlsIdentity::fromPem(file("cert.pem"), pem("RSA PRIVATE KEY", bytesOf("junk")));
    ASSERT_FALSE(notAKey);
    EXPECT_EQ(notAKey.error().kind, Kind::identityMaterialInvalid);
    EXPECT_FALSE(notAKey.error().details.empty());
}

TEST(LocalhostDerTest, Lengths) {
    struct Case {
        Bytes data;
        std::optional<std::size_t> length;
        std::size_t endPosition;
    };
    const std::vector<Case> cases = {
        {{0x00}, 0, 1},
        {{0x7F}, 127, 1},
        {{0x81, 0x80}, 128, 2},
        {{0x82, 0x01, 0x00, 0xFF}, 256, 3},
        {{0x88, 0, 0, 0, 0, 0, 0, 0x01, 0x02}, 258, 9},
        {{0x80}, std::nullopt, 0},
        {{0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt, 0},
        {{0xFF}, std::nullopt, 0},
        {{0x82, 0x01}, std::nullopt, 0},
        {{}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::size_t position = 0;
        auto length = readDerLength(c.data, position);
        SCOPED_TRACE(::testing::PrintToString(c.data));
        if (c.length) {
            ASSERT_TRUE(length);
            EXPECT_EQ(*length, *c.length);
            EXPECT_EQ(position, c.endPosition);
        } else {
            ASSERT_FALSE(length);
            EXPECT_EQ(length.error().description(), kParseText);
        }
    }
}

TEST(LocalhostDerTest, Elements) {
    const Bytes data = {0x02, 0x01, 0x05, 0x04, 0x02, 0xAA, 0xBB};
    std::size_t position = 0;
    auto integer = readDerElement(0x02, data, position);
    ASSERT_TRUE(integer);
    EXPECT_EQ(*integer, Bytes{0x05});
    EXPECT_EQ(position, 3u);
    auto octets = readDerElement(0x04, data, position);
    ASSERT_TRUE(octets);
    EXPECT_EQ(*octets, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(position, data.size());

    struct Bad {
        std::uint8_t tag;
        Bytes data;
    };
    for (const auto& bad : {Bad{0x30, {0x02, 0x00}}, Bad{0x04, {0x04, 0x03, 0xAA}}, Bad{0x04, {}},
                            Bad{0x04, {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}) {
        std::size_t start = 0;
        auto element = readDerElement(bad.tag, bad.data, start);
        ASSERT_FALSE(element);
        EXPECT_EQ(element.error().description(), kParseText);
        EXPECT_EQ(start, 0u);
    }
}

TEST(LocalhostDerTest, Pkcs8Structure) {
    // SEQUENCE { INTEGER 0, SEQUENCE { OID rsaEncryption [, NULL] }, OCTET STRING key }
    auto pkcs8 = [](Bytes algorithm, Bytes key) {
        Bytes inner = {0x02, 0x01, 0x00, 0x30, static_cast<std::uint8_t>(algorithm.size())};
        inner.insert(inner.end(), algorithm.begin(), algorithm.end());
        inner.push_back(0x04);
        inner.push_back(static_cast<std::uint8_t>(key.size()));
        inner.insert(inner.end(), key.begin(), key.end());
        Bytes outer = {0x30, static_cast<std::uint8_t>(inner.size())};
        outer.insert(outer.end(), inner.begin(), inner.end());
        return outer;
    };
    const Bytes rsa = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    Bytes rsaWithNull = rsa;
    rsaWithNull.insert(rsaWithNull.end(), {0x05, 0x00});
    Bytes rsaWithJunk = rsa;
    rsaWithJunk.insert(rsaWithJunk.end(), {0x02, 0x00});
    const Bytes ec = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

    EXPECT_EQ(*rsaPrivateKeyFromPkcs8(pkcs8(rsa, {1, 2, 3})), (Bytes{1, 2, 3}));
    EXPECT_EQ(*rsaPrivateKeyFromPkcs8(pkcs8(rsaWithNull, {4})), (Bytes{4}));
    EXPECT_EQ(rsaPrivateKeyFromPkcs8(pkcs8(rsaWithJunk, {4})).error().description(), kParseText);
    EXPECT_EQ(rsaPrivateKeyFromPkcs8(pkcs8(ec, {4})).error().description(),
              "Kestova found an unsupported private key format for its local certificate.");
    Bytes truncated = pkcs8(rsa, {1, 2, 3});
    truncated.pop_back();
    EXPECT_EQ(rsaPrivateKeyFromPkcs8(truncated).error().description(), kParseText);
}

TEST(LocalhostPemTest, FirstDecodableLabelWins) {
    const std::string text = "-----BEGIN A-----\n!!\n-----END A-----\n"
                             "-----BEGIN B-----\r\nAQI=\r\n-----END B-----\r\n"
                             "-----BEGIN C-----\nAw==\n-----END C-----\n";
    EXPECT_EQ(pemBlockData(text, {"C", "B"}), (Bytes{3}));
    EXPECT_EQ(pemBlockData(text, {"A", "B", "C"}), (Bytes{1, 2}));
    EXPECT_EQ(pemBlockData(text, {"D"}), std::nullopt);
    EXPECT_EQ(pemBlockData("-----BEGIN B-----\nAQI=\n", {"B"}), std::nullopt);
    EXPECT_EQ(pemBlockData("-----BEGIN B-----\nAQI=\n-----END B-----\n\xff", {"B"}), std::nullopt);
}

}  // namespace
