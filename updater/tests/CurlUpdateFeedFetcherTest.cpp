#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>
#include <openssl/pem.h>

#include "testsupport/BackgroundProcess.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TestTlsIdentity.h"
#include "updater/CurlUpdateFeedFetcher.h"
#include "updater/SoftwareUpdater.h"
#include "updater/UpdateFeed.h"
#include "updater/tests/UpdateFeedTestSupport.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::BackgroundProcess;
using kestova::testing::FeedSigner;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TestTlsIdentity;

namespace {

std::uint16_t freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

// An HTTPS server on loopback (openssl s_server) that serves the files of
// its directory, with a certificate for "localhost" of the test's own.
struct FeedServer {
    TemporaryDirectory directory{"kestova-feed"};
    TestTlsIdentity identity;
    std::uint16_t port = freeLoopbackPort();
    std::unique_ptr<BackgroundProcess> server;

    std::filesystem::path certificate() const { return directory.path() / "cert.pem"; }
    std::string url(const std::string& file) const { return "https://localhost:" + std::to_string(port) + "/" + file; }

    FeedServer() {
        FILE* cert = fopen(certificate().c_str(), "w");
        PEM_write_X509(cert, identity.certificate.get());
        fclose(cert);
        FILE* key = fopen((directory.path() / "key.pem").c_str(), "w");
        PEM_write_PrivateKey(key, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(key);
        server = std::make_unique<BackgroundProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "cd '" + directory.path().string() +
                                                          "' && exec /usr/bin/openssl s_server -WWW -quiet -accept 127.0.0.1:" +
                                                          std::to_string(port) + " -cert cert.pem -key key.pem"});
    }

    void publish(const std::string& file, const std::string& text) const {
        std::ofstream(directory.path() / file) << text;
    }

    bool waitUntilListening() const {
        for (int attempt = 0; attempt < 100; ++attempt) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code error;
            socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
            if (!error) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

}  // namespace

TEST(CurlUpdateFeedFetcherTest, FetchesASignedFeedOverVerifiedHttpsAndRefusesAnUntrustedServer) {
    FeedServer server;
    FeedSigner signer;
    server.publish("feed.json", signer.feed("9.1.0", "https://kestova.app/download"));
    ASSERT_TRUE(server.waitUntilListening()) << server.server->output();

    CurlUpdateFeedFetcher trusting(server.certificate());
    auto fetched = trusting.fetch(server.url("feed.json"));
    ASSERT_TRUE(fetched) << fetched.error();
    SoftwareUpdaterSettings settings{"1.0.0", server.url("feed.json"), signer.publicKeyBase64()};
    const auto issued = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    auto outcome = SoftwareUpdater::evaluate(settings, fetched, issued + 1h, std::nullopt).outcome;
    EXPECT_EQ(outcome.kind, UpdateCheckOutcome::Kind::updateAvailable) << outcome.message;
    EXPECT_EQ(outcome.downloadUrl, "https://kestova.app/download");

    // The system's authorities do not know the test's certificate.
    CurlUpdateFeedFetcher systemTrust;
    auto refused = systemTrust.fetch(server.url("feed.json"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("The update server could not be reached: ")) << refused.error();
}

TEST(CurlUpdateFeedFetcherTest, AnOversizedAnswerIsNotAFeed) {
    FeedServer server;
    server.publish("big.json", std::string(UpdateFeed::kMaximumBytes + 4096, 'x'));
    ASSERT_TRUE(server.waitUntilListening()) << server.server->output();
    auto fetched = CurlUpdateFeedFetcher(server.certificate()).fetch(server.url("big.json"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "The update feed is too large.");
}
