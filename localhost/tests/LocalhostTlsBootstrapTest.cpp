#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <thread>

#include "core/Log.h"
#include "localhost/LocalhostCertificateManager.h"
#include "localhost/LocalhostTlsBootstrap.h"
#include "localhost/LocalhostTlsIdentity.h"
#include "localhost/LocalhostTrustInstaller.h"
#include "localhost/tests/LocalhostTestTools.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::LocalhostToolScripts;
using kestova::testing::readFile;
using kestova::testing::runOrFail;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;
using Kind = LocalhostTlsBootstrapError::Kind;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// Compared as a whole string, so a change of wording in the product has to be repeated here. It is
// the automatic-start text; the interactive preflight words the same key failure differently.
const std::string kAutomaticKeyText =
    "Kestova can't use its locally stored private key during automatic startup. Return to Kestova and try enabling "
    "the secure local connection again.";

// The first word of each recorded certutil run ("-L", "-V", "-A", ...).
std::vector<std::string> certutilOperations(const LocalhostToolScripts& scripts) {
    std::vector<std::string> operations;
    // A line without a space gives npos, and substr(0, npos) then keeps the whole line, so a bare
    // "-L" and "-L -d sql:..." both come out as "-L".
    for (const auto& command : scripts.commands("certutil")) operations.push_back(command.substr(0, command.find(' ')));
    return operations;
}

// Members are initialised in declaration order, and the order matters: scripts needs the path of
// toolDirectory, and tools needs scripts.
class LocalhostTlsBootstrapTest : public ::testing::Test {
protected:
    TemporaryHome home;
    TemporaryDirectory toolDirectory{"kestova-tools"};
    LocalhostToolScripts scripts{toolDirectory.path()};
    LocalhostToolPaths tools = scripts.recordingTools();

    // The result has two layers: the outer one is success or an error, the inner one is empty in
    // insecure mode, which the false argument turns off here.
    LocalhostTlsBootstrapResult bootstrap(bool interactiveTrust) {
        auto result = bootstrapLocalhostTls(false, interactiveTrust, tools);
        EXPECT_TRUE(result) << result.error().description();
        EXPECT_TRUE(result && result->has_value());
        return **result;
    }
};

// Insecure mode counts as success without a value. It must return before any tool runs or any data
// directory appears, even with interactive trust switched on.
TEST_F(LocalhostTlsBootstrapTest, InsecureModeOnlyLogs) {
    CapturedLog log;
    auto result = bootstrapLocalhostTls(true, true, tools);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    EXPECT_THAT(log.lines(), ElementsAre("MacCompanionApp: insecure localhost ws enabled via config.json."));
    EXPECT_TRUE(scripts.commands("openssl").empty());
    EXPECT_TRUE(scripts.commands("certutil").empty());
    EXPECT_FALSE(fs::exists(home.dataHome() / "Kestova"));
}

TEST_F(LocalhostTlsBootstrapTest, FirstStartInstallsTrustAndLaterStartsOnlyVerify) {
    CapturedLog log;
    const auto first = bootstrap(false);
    // Asks for the material a second time, after the bootstrap. The fingerprint matches the logged
    // one only if the existing certificate is reused instead of being generated anew. This manager
    // isn't given the recording tools, so it adds nothing to the recordings.
    const auto material = *LocalhostCertificateManager().ensureCertificateMaterial();
    EXPECT_THAT(log.lines(), ElementsAre("MacCompanionApp: localhost TLS bootstrap ready. fingerprint=" + material.fingerprint));
    EXPECT_THAT(certutilOperations(scripts), Contains("-A"));
    EXPECT_TRUE(first.webSocketParameters.webSocket);
    ASSERT_TRUE(first.webSocketParameters.tlsContext);
    // A separate installer looks at the database on its own, which shows that the trust was stored
    // and not just reported by the bootstrap.
    EXPECT_TRUE(LocalhostTrustInstaller().isCertificateTrusted(material.certificatePath));

    for (bool interactiveTrust : {false, true}) {
        SCOPED_TRACE(interactiveTrust ? "interactive" : "automatic");
        // Cleared on each pass, so the checks below see the commands of one start only and not the
        // "-A" of the first.
        scripts.clearCommands("certutil");
        scripts.clearCommands("openssl");
        const auto later = bootstrap(interactiveTrust);
        EXPECT_EQ(later.identity.certificateDer(), first.identity.certificateDer());
        // "-L" lists and "-V" verifies. An "-A", "-D" or "-N" here would mean that a later start
        // had written to the database.
        for (const auto& operation : certutilOperations(scripts)) EXPECT_THAT(operation, ::testing::AnyOf("-L", "-V"));
        // An exact count for one start: adding or dropping an openssl call on the path for
        // existing material means changing this number.
        EXPECT_EQ(scripts.commands("openssl").size(), 3u);
    }
}

TEST_F(LocalhostTlsBootstrapTest, RegeneratedCertificateReplacesTheTrustedOne) {
    const auto first = bootstrap(false);
    const auto material = *LocalhostCertificateManager().ensureCertificateMaterial();
    // The certificate and key files stay in place. Losing just the recorded fingerprint is enough
    // to make the next start generate a new certificate.
    fs::remove(material.certificatePath.parent_path() / "kestova-local.sha256");
    // The first start also ran "-A", so without this the expectations below could be met by its
    // commands.
    scripts.clearCommands("certutil");

    const auto second = bootstrap(false);
    EXPECT_NE(second.identity.certificateDer(), first.identity.certificateDer());
    EXPECT_THAT(certutilOperations(scripts), Contains("-D"));
    EXPECT_THAT(certutilOperations(scripts), Contains("-A"));
    EXPECT_THAT(certutilOperations(scripts), Not(Contains("-N"))) << "the database existed already";
    const std::string listing =
        runOrFail("/usr/bin/certutil", {"-L", "-d", "sql:" + (home.dataHome() / "pki/nssdb").string()});
    // With one certificate the listing has four header lines and one entry. A leftover from the
    // first start would add a sixth line.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 5) << listing;  // header lines plus ours
}

// The bootstrap hands on the errors of its two stages, certificate creation and trust
// installation, with their own texts.
TEST_F(LocalhostTlsBootstrapTest, FailuresPassThroughUnchanged) {
    // Only openssl is absent and certutil still works, so the error has to come from the
    // certificate stage.
    const LocalhostToolPaths noOpenssl{toolDirectory.path() / "absent", tools.certutil};
    auto missing = bootstrapLocalhostTls(false, false, noOpenssl);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "Kestova could not set up its local connection on this computer: openssl is not installed.");

    // This certutil fails on queries as well as on changes, so the certificate looks untrusted at
    // first and the attempt to install it then fails too.
    const LocalhostToolPaths refusing{tools.openssl, scripts.script("certutil-refusing", "exit 1")};
    CapturedLog log;
    auto refused = bootstrapLocalhostTls(false, false, refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "The system did not accept the Kestova local certificate.");
    // The "bootstrap ready" line belongs to a completed bootstrap, so a refused one must not log
    // it.
    EXPECT_TRUE(log.lines().empty());
}

// An identity made by openssl in a scratch directory.
LocalhostTlsIdentity identityFrom(const fs::path& directory, const std::string& algorithm) {
    // The algorithm is part of the file names, so one directory can hold both identities:
    // "RSA.key" beside "EC.key".
    const fs::path key = directory / (algorithm + ".key");
    const fs::path certificate = directory / (algorithm + ".crt");
    std::vector<std::string> generate = {"genpkey", "-algorithm", algorithm, "-out", key.string()};
    // An EC key can't be generated without naming a curve, while RSA has a default size.
    if (algorithm == "EC") generate.insert(generate.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
    runOrFail("/usr/bin/openssl", generate);
    runOrFail("/usr/bin/openssl", {"req", "-x509", "-key", key.string(), "-out", certificate.string(), "-days", "2",
                                   "-subj", "/CN=Kestova Localhost"});
    BIO* keyBio = BIO_new_file(key.c_str(), "r");
    EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    BIO* certificateBio = BIO_new_file(certificate.c_str(), "r");
    X509* x509 = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    auto identity = LocalhostTlsIdentity::assemble(x509, privateKey);
    // The identity goes on being used after these two frees, so it relies on assemble having taken
    // references of its own.
    EVP_PKEY_free(privateKey);
    X509_free(x509);
    EXPECT_TRUE(identity);
    return *identity;
}

TEST(LocalhostTlsPreflightTest, SilentVerificationReportsAKeyThatCannotSign) {
    TemporaryDirectory directory;
    const auto working = identityFrom(directory.path(), "RSA");
    EXPECT_TRUE(tlsPreflight(working, true));
    // No value means that the check passed; otherwise the value is the text to show.
    EXPECT_EQ(silentSecureLocalVerification(working), std::nullopt);

    // Only the public half left: the pair still matches, but nothing can be signed.
    auto publicOnly = LocalhostTlsIdentity::assemble(working.certificate(), X509_get0_pubkey(working.certificate()));
    // X509_get0_pubkey lends out the certificate's own key, so there is nothing to free.
    // Assembling succeeds because the public halves match; the missing private half shows only
    // when the preflight tries to sign.
    ASSERT_TRUE(publicOnly);
    EXPECT_EQ(silentSecureLocalVerification(*publicOnly), kAutomaticKeyText);
    auto interactive = tlsPreflight(*publicOnly, true);
    ASSERT_FALSE(interactive);
    EXPECT_EQ(interactive.error().kind, Kind::privateKeyAccessDenied);
    EXPECT_THAT(interactive.error().description(),
                StartsWith("Kestova couldn't finish setting up the secure local connection because its locally "
                           "stored private key was unavailable"));

    // This key can sign, so the refusal is of another kind: the identity is invalid, not its key
    // inaccessible. The silent check accordingly gives the general text and not kAutomaticKeyText.
    const auto elliptic = identityFrom(directory.path(), "EC");
    EXPECT_EQ(tlsPreflight(elliptic, true).error(), LocalhostTlsBootstrapError::of(Kind::tlsIdentityInvalid));
    EXPECT_EQ(silentSecureLocalVerification(elliptic), "Kestova could not finish preparing its Kestova local connection.");
}

// A handshake against the control server's context on loopback. The client
// trusts only our certificate and checks the name localhost.
struct HandshakeOutcome {
    bool clientSucceeded = false;
    bool serverSucceeded = false;
    bool clientWasAskedForCertificate = false;
};

HandshakeOutcome handshake(const std::shared_ptr<ssl::context>& serverContext, const Bytes& certificateDer,
                           int clientMaximumVersion) {
    asio::io_context io;
    // The constructor binds and listens before the thread starts, so the client can connect even
    // if accept hasn't been called yet. Port 0 lets the system choose a free port, which
    // local_endpoint() reports.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    HandshakeOutcome outcome;
    std::thread server([&] {
        // Every call on both sides is synchronous, so neither io_context has to be run.
        asio::io_context serverIo;
        ssl::stream<asio::ip::tcp::socket> stream(serverIo, *serverContext);
        boost::system::error_code error;
        acceptor.accept(stream.next_layer(), error);
        if (!error) stream.handshake(ssl::stream_base::server, error);
        outcome.serverSucceeded = !error;
        stream.next_layer().close(error);
    });

    ssl::context clientContext(ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(clientContext.native_handle(), clientMaximumVersion);
    // At OpenSSL's higher security levels the client itself could decline TLS 1.1. Level 0 lets it
    // make the offer, so that the refusal tested is the server's.
    SSL_CTX_set_security_level(clientContext.native_handle(), 0);
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate cursor.
    const unsigned char* cursor = certificateDer.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size()));
    // The store takes its own reference, which is why the certificate can be freed right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.native_handle()), certificate);
    X509_free(certificate);
    clientContext.set_verify_mode(ssl::verify_peer);
    // OpenSSL wants a plain function pointer, so the lambda can't capture outcome and reaches it
    // through this static pointer. The client handshake runs on the calling thread, so a
    // thread-local one is seen there.
    static thread_local bool* asked = nullptr;
    asked = &outcome.clientWasAskedForCertificate;
    // OpenSSL calls this when the server requests a client certificate. Returning 0 supplies none
    // and lets the handshake go on.
    SSL_CTX_set_client_cert_cb(clientContext.native_handle(), [](SSL*, X509**, EVP_PKEY**) {
        *asked = true;
        return 0;
    });

    ssl::stream<asio::ip::tcp::socket> client(io, clientContext);
    SSL_set1_host(client.native_handle(), "localhost");
    boost::system::error_code error;
    client.next_layer().connect(acceptor.local_endpoint(), error);
    if (!error) client.handshake(ssl::stream_base::client, error);
    outcome.clientSucceeded = !error;
    client.next_layer().close(error);
    // The server thread writes serverSucceeded, so outcome is complete only after the join. The
    // client closes first, so a server still waiting for handshake data sees the connection end.
    server.join();
    return outcome;
}

TEST(LocalhostTlsServerContextTest, ServesTls12AndLaterWithoutAskingForClientCertificates) {
    TemporaryHome home;
    auto material = LocalhostCertificateManager().ensureCertificateMaterial();
    ASSERT_TRUE(material);
    // Loads the identity without installing trust, which is enough here because the handshake
    // client is given the certificate directly.
    auto identity = LocalhostTrustInstaller().loadIdentity(*material);
    ASSERT_TRUE(identity) << identity.error().description();

    // Both factories have the same signature, so one loop holds them to the same TLS rules.
    for (auto make : {makeControlListenerParameters, makeWebSocketListenerParameters}) {
        auto parameters = make(*identity);
        ASSERT_TRUE(parameters);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(parameters->tlsContext->native_handle()), TLS1_2_VERSION);
        for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            const auto outcome = handshake(parameters->tlsContext, identity->certificateDer(), version);
            EXPECT_TRUE(outcome.clientSucceeded) << version;
            EXPECT_TRUE(outcome.serverSucceeded) << version;
            EXPECT_FALSE(outcome.clientWasAskedForCertificate);
        }
        const auto old = handshake(parameters->tlsContext, identity->certificateDer(), TLS1_1_VERSION);
        EXPECT_FALSE(old.clientSucceeded);
        EXPECT_FALSE(old.serverSucceeded);
    }
    // The flag separates the two kinds of listener: the first-start test expects it to be true for
    // the WebSocket parameters.
    EXPECT_FALSE(makeControlListenerParameters(*identity)->webSocket);
}

// Both sides of one connection in memory, the client taking the session
// given (if any). True once both finished the handshake and the client has
// read what the server sent after it (TLS 1.3 tickets).
bool connectInMemory(SSL_CTX* serverContext, SSL_CTX* clientContext, SSL_SESSION* session,
                     std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>& sessionAfter, bool& reused) {
    std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverContext), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientContext), SSL_free);
    BIO* serverEnd = nullptr;
    BIO* clientEnd = nullptr;
    if (!server || !client || BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0) != 1) return false;
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_bio(client.get(), clientEnd, clientEnd);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    if (session) SSL_set_session(client.get(), session);
    bool done = false;
    for (int turn = 0; turn < 20 && !done; ++turn) {
        const int clientResult = SSL_do_handshake(client.get());
        const int serverResult = SSL_do_handshake(server.get());
        done = clientResult == 1 && serverResult == 1;
    }
    if (!done) return false;
    char byte = 0;
    if (SSL_read(client.get(), &byte, 1) > 0) return false;
    reused = SSL_session_reused(client.get()) == 1 && SSL_session_reused(server.get()) == 1;
    sessionAfter.reset(SSL_get1_session(client.get()));
    // Closed as the servers close: a session whose connection ended without
    // a close_notify is dropped.
    SSL_shutdown(server.get());
    SSL_shutdown(client.get());
    return sessionAfter != nullptr;
}

// A client resumes its session on its next connection, from the server's
// own cache: what a TLS 1.3 client keeps as its ticket is no more than a
// session id (an encrypted session would be some hundred bytes), and TLS 1.2
// resumes by session id without a ticket.
TEST(LocalhostTlsServerContextTest, ClientsResumeFromTheServersSessionCache) {
    TemporaryHome home;
    auto material = LocalhostCertificateManager().ensureCertificateMaterial();
    ASSERT_TRUE(material);
    auto identity = LocalhostTrustInstaller().loadIdentity(*material);
    ASSERT_TRUE(identity) << identity.error().description();
    auto context = identity->makeServerContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(SSL_CTX_sess_get_cache_size((*context)->native_handle()), LocalhostTlsIdentity::kSessionCacheSize);
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        ssl::context clientContext(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(clientContext.native_handle(), version);
        SSL_CTX_set_max_proto_version(clientContext.native_handle(), version);
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> first(nullptr, SSL_SESSION_free);
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> second(nullptr, SSL_SESSION_free);
        bool reused = true;
        ASSERT_TRUE(connectInMemory((*context)->native_handle(), clientContext.native_handle(), nullptr, first, reused));
        EXPECT_FALSE(reused);
        ASSERT_TRUE(connectInMemory((*context)->native_handle(), clientContext.native_handle(), first.get(), second,
                                    reused));
        EXPECT_TRUE(reused);
        const unsigned char* ticket = nullptr;
        std::size_t ticketLength = 0;
        SSL_SESSION_get0_ticket(second.get(), &ticket, &ticketLength);
        if (version == TLS1_3_VERSION) {
            EXPECT_GT(ticketLength, 0u);
            EXPECT_LE(ticketLength, static_cast<std::size_t>(SSL_MAX_SSL_SESSION_ID_LENGTH));
        } else {
            EXPECT_EQ(ticketLength, 0u);
        }
    }
}

}  // namespace
