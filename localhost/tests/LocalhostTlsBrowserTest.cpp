// Debian's headless Chromium against a local https server that serves the
// identity the bootstrap produced: it must load the page once trust is
// installed, and refuse it when the certificate is not trusted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "localhost/LocalhostCertificateManager.h"
#include "localhost/LocalhostTlsBootstrap.h"
#include "localhost/LocalhostTrustInstaller.h"
#include "localhost/tests/LocalhostTestTools.h"
#include "platform/ChildProcess.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::runOrFail;
using kestova::testing::TemporaryHome;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Fixed at compile time, so the tests need the source tree to be present where they run.
const fs::path kSourceDirectory = KESTOVA_SOURCE_DIR;
const fs::path kCheckScript = kSourceDirectory / "tests/browser/localhost-tls-check.mjs";
const std::string kPageTitle = "Kestova localhost TLS check";

std::optional<fs::path> findNode() {
    const char* path = std::getenv("PATH");
    // The fallback is used only when PATH is unset. Directories are tried in order and the first
    // executable node wins; an empty entry, as in "/a::/b", is skipped.
    std::istringstream directories(path ? path : "/usr/bin:/usr/local/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        if (!directory.empty() && isExecutableFile(fs::path(directory) / "node")) return fs::path(directory) / "node";
    }
    return std::nullopt;
}

// A small https server on 127.0.0.1 (any free port) that answers every
// request with one page, on its own thread.
class HttpsPageServer {
public:
    // The first accept is queued before the thread starts, because io_.run() returns at once when
    // it has no work. The acceptor already listens by then, so port() is valid as soon as the
    // constructor returns.
    explicit HttpsPageServer(std::shared_ptr<ssl::context> context)
        : context_(std::move(context)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return without waiting for open connections, and the join keeps the
    // thread from using members that are about to be destroyed.
    ~HttpsPageServer() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    // Each pending handler holds a shared pointer to its connection. When a step fails or the last
    // one ends, no new handler is queued, the last pointer goes and the socket closes with it.
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(tcp::socket socket, ssl::context& context) : stream(std::move(socket), context) {}
        ssl::stream<tcp::socket> stream;
        asio::streambuf request;
        std::string response;

        // Separate from the constructor because shared_from_this() works only once a shared_ptr
        // owns the object.
        void start() {
            auto self = shared_from_this();
            stream.async_handshake(ssl::stream_base::server, [self](boost::system::error_code error) {
                if (!error) self->readRequest();
            });
        }
        void readRequest() {
            auto self = shared_from_this();
            // Reads up to the blank line that ends the headers. The request itself isn't looked
            // at, so every path gets the same page.
            asio::async_read_until(stream, request, "\r\n\r\n", [self](boost::system::error_code error, std::size_t) {
                if (error) return;
                const std::string body = "<!doctype html><title>" + kPageTitle + "</title><p>secure localhost</p>";
                // Kept in the connection because asio::buffer only refers to the string, which
                // must stay alive and unchanged until the write completes.
                self->response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                asio::async_write(self->stream, asio::buffer(self->response),
                                  [self](boost::system::error_code, std::size_t) {
                                      // Starts after the write has finished, so the TLS close
                                      // notice follows the whole page. Its result doesn't matter,
                                      // but the handler keeps the connection alive until then.
                                      self->stream.async_shutdown([self](boost::system::error_code) {});
                                  });
            });
        }
    };

    // Each accepted connection queues the next accept; an error ends the chain. All handlers run
    // on the one thread, so they need no locking.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) return;
            std::make_shared<Connection>(std::move(socket), *context_)->start();
            accept();
        });
    }

    // Declared before io_ and so destroyed after it: connections still held by handlers in io_ go
    // away while the context they refer to exists.
    std::shared_ptr<ssl::context> context_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// exitStatus is empty when the process could not be run, and report then holds the error.
// Otherwise report is standard output followed by standard error.
struct BrowserOutcome {
    std::optional<int> exitStatus;
    std::string report;
};

BrowserOutcome loadInChromium(const fs::path& node, const TemporaryHome& home, unsigned short port) {
    ChildProcessOptions options;
    options.timeout = std::chrono::seconds(150);
    // Points the browser at the temporary home, where the bootstrap put its trust database, and
    // away from the user's own.
    options.environment = {{"HOME", home.home().string()},
                           {"XDG_DATA_HOME", home.dataHome().string()},
                           {"XDG_CONFIG_HOME", home.configHome().string()}};
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    auto run = ChildProcess::run(node, {kCheckScript.string(), url}, options);
    if (!run) return {std::nullopt, run.error()};
    return {run->exitStatus, run->standardOutput + run->standardError};
}

class LocalhostTlsBrowserTest : public ::testing::TestWithParam<bool> {
protected:
    // A missing tool skips the test instead of failing it. The test body doesn't run after a skip,
    // so node_ has a value whenever the body uses it.
    void SetUp() override {
        if (!isExecutableFile("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is not installed (scripts/bootstrap)";
        node_ = findNode();
        if (!node_) GTEST_SKIP() << "node is not installed (scripts/bootstrap)";
        if (!fs::exists(kSourceDirectory / "tests/browser/node_modules/playwright-core")) {
            GTEST_SKIP() << "tests/browser/node_modules is missing (scripts/bootstrap)";
        }
    }
    std::optional<fs::path> node_;
};

// Both page loads use the same server and certificate, so the installed trust is the only thing
// that changes between them. The parameter says whether ~/.pki/nssdb exists beforehand.
TEST_P(LocalhostTlsBrowserTest, ChromiumLoadsTheTrustedCertificateAndRefusesAnUntrustedOne) {
    TemporaryHome home;
    const bool legacyDatabase = GetParam();
    if (legacyDatabase) {
        // Has to come before the bootstrap, which picks its database by what it finds: with this
        // one present it must be used, otherwise the one under the XDG data directory is created.
        fs::create_directories(home.home() / ".pki/nssdb");
        runOrFail("/usr/bin/certutil", {"-N", "-d", "sql:" + (home.home() / ".pki/nssdb").string(), "--empty-password"});
    }

    auto bootstrap = bootstrapLocalhostTls(false, false);
    ASSERT_TRUE(bootstrap) << bootstrap.error().description();
    ASSERT_TRUE(bootstrap->has_value());
    auto parameters = makeControlListenerParameters((*bootstrap)->identity);
    ASSERT_TRUE(parameters);
    EXPECT_TRUE(fs::exists((legacyDatabase ? home.home() / ".pki/nssdb" : home.dataHome() / "pki/nssdb") / "cert9.db"));

    HttpsPageServer server(parameters->tlsContext);
    const auto trusted = loadInChromium(*node_, home, server.port());
    EXPECT_EQ(trusted.exitStatus, 0) << trusted.report;
    EXPECT_THAT(trusted.report, HasSubstr("\"loaded\":true"));
    EXPECT_THAT(trusted.report, HasSubstr(kPageTitle));

    // Removes the current certificate as well, since it goes by our name. The server keeps
    // presenting it, now without trust.
    LocalhostTrustInstaller().removeStaleLocalhostCertificates();
    const auto untrusted = loadInChromium(*node_, home, server.port());
    // The check script exits with 0 for a loaded page and is expected to exit with 3 for a refused
    // one. The error text then pins the reason to the unknown issuer and not, say, a wrong name.
    EXPECT_EQ(untrusted.exitStatus, 3) << untrusted.report;
    EXPECT_THAT(untrusted.report, HasSubstr("net::ERR_CERT_AUTHORITY_INVALID"));
}

// Bool() yields false and then true, so the runs are named FreshHome and ExistingPkiNssdb.
INSTANTIATE_TEST_SUITE_P(Databases, LocalhostTlsBrowserTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& testParam) {
                             return testParam.param ? std::string("ExistingPkiNssdb") : std::string("FreshHome");
                         });

}  // namespace
