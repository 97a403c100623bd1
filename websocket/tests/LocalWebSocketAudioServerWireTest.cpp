// The audio server on a real loopback socket, with a Boost.Beast client,
// plain and over TLS with a certificate made for the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <mutex>
#include <openssl/ssl.h>
#include <set>
#include <thread>

#include "core/Log.h"
#include "core/Scheduler.h"
#include "platform/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"
#include "websocket/LocalWebSocketAudioServer.h"
#include "websocket/tests/TestWebSocketClient.h"
#include "websocket/tests/WebSocketTestDoubles.h"

using namespace kestova;
using namespace kestova::testing;
using namespace std::chrono_literals;

namespace {

using Client = TestWebSocketClient;

// The ticket goes into the JSON unescaped, so a test ticket must not contain quotes or
// backslashes.
std::string authMessage(const std::string& ticket) {
    return R"({"type":"auth","wsTicket":")" + ticket + R"("})";
}

// Polls a condition for at most the limit.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once and gets one more try
    // after the last sleep. It can run many times, so a predicate with side effects repeats them.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class AudioServerWireTest : public ::testing::Test {
protected:
    void startServer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr) {
        LocalWebSocketAudioServer::Configuration configuration;
        configuration.port = 0;
        configuration.audioPipeline = pipeline;
        configuration.consumeWebSocketTicket = [this](const std::string& ticket) {
            std::lock_guard lock(mutex);
            return tickets.erase(ticket) == 1;
        };
        configuration.tlsContext = std::move(tls);
        configuration.silentSecureLocalVerification = [] { return std::optional<std::string>(); };
        configuration.inputVolumeGuard =
            std::make_shared<InputVolumeSessionGuard>(0, std::make_shared<FakeInputVolume>());
        configuration.probeSystemAudioTap = [](const std::string&) { return true; };
        configuration.microphonePermissionGranted = [] { return true; };
        server = LocalWebSocketAudioServer::create(configuration, SystemScheduler::shared());
        server->onSecureLocalFailure = [this](const std::string& message) {
            std::lock_guard lock(mutex);
            secureFailures.push_back(message);
        };
        auto started = server->start();
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_NE(server->boundPort(), 0);
    }

    void addTicket(const std::string& ticket) {
        std::lock_guard lock(mutex);
        tickets.insert(ticket);
    }

    // Connects, authenticates and sends the hello; "ready" with "starting" read.
    void openSession(Client& client, const std::string& ticket, std::shared_ptr<boost::asio::ssl::context> tls = nullptr) {
        // The ticket must be in the set before the auth message leaves, because the server's
        // callback accepts nothing else.
        addTicket(ticket);
        ASSERT_EQ(client.connect(server->boundPort(), "/audio", std::move(tls)), std::nullopt);
        ASSERT_TRUE(client.sendText(authMessage(ticket)));
        ASSERT_EQ(client.readText(), R"({"type":"auth_ok"})");
        // A bufferSize of 160 yields binary messages of 320 bytes, the frame size the streaming
        // tests count with.
        ASSERT_TRUE(client.sendText(R"({"type":"hello","bufferSize":160})"));
        ASSERT_EQ(client.readText(), encode(CompanionReady{16000, 1, 16, CompanionCaptureState::starting}));
    }

    CapturedLog log;
    // Guards tickets and secureFailures, which are shared between the test body and the server's
    // callbacks.
    std::mutex mutex;
    std::set<std::string> tickets;
    std::vector<std::string> secureFailures;
    std::shared_ptr<FakeAudioSampleSource> pipeline = std::make_shared<FakeAudioSampleSource>();
    // Declared last so that the fixture lets go of the server first, while the mutex, sets and
    // pipeline its callbacks use still exist.
    std::shared_ptr<LocalWebSocketAudioServer> server;
};

TEST_F(AudioServerWireTest, StreamsExactFramesAndEndsTheSessionOnClose) {
    startServer();
    Client client;
    openSession(client, "T");
    server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
    EXPECT_EQ(client.readText(), encode(CompanionReady{16000, 1, 16, CompanionCaptureState::readyAndStreaming}));
    // The received bytes are compared from the very first one, so nothing is emitted until the
    // session is recording.
    ASSERT_TRUE(eventually([&] { return server->recordingActive(); }));

    std::string sent;
    for (std::size_t i = 0; i < 10; ++i) {
        // Each chunk starts where the previous one ended (0, 1000, 2000 and so on), and 1000 is no
        // multiple of 320, so frames have to be assembled across chunk borders.
        const auto chunk = deterministicPcm(i * 1000, 1000);
        sent.append(chunk.begin(), chunk.end());
        pipeline->emit(chunk);
    }
    // A text message and a ping while streaming change nothing.
    ASSERT_TRUE(client.sendText(R"({"type":"hello","bufferSize":1})"));
    // The frames checked below must still be 320 bytes long, which shows that the second hello
    // with bufferSize 1 did not alter the running session.
    ASSERT_TRUE(client.ping());
    for (std::size_t i = 10; i < 20; ++i) {
        const auto chunk = deterministicPcm(i * 1000, 1000);
        sent.append(chunk.begin(), chunk.end());
        pipeline->emit(chunk);
    }
    // 20 chunks of 1000 bytes make 20000; 62 * 320 = 19840, which leaves the 160.
    const std::size_t expectedFrames = sent.size() / 320;  // 62 frames, 160 bytes left pending
    for (std::size_t frame = 0; frame < expectedFrames; ++frame) {
        auto result = client.read();
        // read() can also return something other than a message, so a closed or failed connection
        // shows up here as a null pointer. The pointer refers into result, which must outlive it.
        auto* message = std::get_if<Client::Message>(&result);
        ASSERT_NE(message, nullptr) << "frame " << frame;
        ASSERT_FALSE(message->text);
        ASSERT_EQ(message->payload.size(), 320u);
    }
    EXPECT_EQ(client.receivedAudio, sent.substr(0, expectedFrames * 320)) << "every byte, in order";
    // 160 bytes wait as a partial frame; 160 more complete it.
    const auto last = deterministicPcm(20000, 160);
    sent.append(last.begin(), last.end());
    pipeline->emit(last);
    // This is frame 63: 160 held bytes plus 160 new ones make 320, and the total becomes 20160
    // bytes.
    auto result = client.read();
    ASSERT_TRUE(std::holds_alternative<Client::Message>(result));
    EXPECT_EQ(client.receivedAudio, sent) << "no partial frame went out before, and no byte is lost";
    EXPECT_TRUE(eventually([&] {
        return log.contains("MacCompanionApp: ignoring unexpected websocket opcode during streaming: text");
    }));

    // The pipeline may have been stopped before this point, so the test looks for an increase, not
    // for a fixed count.
    const int stopsBefore = pipeline->stops();
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(eventually([&] { return !server->recordingActive() && pipeline->stops() > stopsBefore; }));
    EXPECT_TRUE(eventually([&] { return log.contains("MacCompanionApp: websocket client requested graceful close"); }));
}

// The second handshake is written out instead of using openSession, because the older client's end
// and the delay must be checked between the hello and its answer.
TEST_F(AudioServerWireTest, NewerClientTakesTheStreamOver) {
    startServer();
    Client older;
    openSession(older, "A");
    server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
    EXPECT_EQ(older.readText(), encode(CompanionReady{16000, 1, 16, CompanionCaptureState::readyAndStreaming}));

    Client newer;
    addTicket("B");
    ASSERT_EQ(newer.connect(server->boundPort(), "/audio"), std::nullopt);
    ASSERT_TRUE(newer.sendText(authMessage("B")));
    ASSERT_EQ(newer.readText(), R"({"type":"auth_ok"})");
    ASSERT_TRUE(newer.sendText(R"({"type":"hello","bufferSize":160})"));
    // Taken after the send returns. The 900 ms bound covers both waits below: the older client's
    // end and the newer client's "starting" message.
    const auto helloSent = std::chrono::steady_clock::now();
    EXPECT_TRUE(older.waitForEnd()) << "the older client is closed at once";
    EXPECT_EQ(newer.readText(), encode(CompanionReady{16000, 1, 16, CompanionCaptureState::starting}));
    EXPECT_GE(std::chrono::steady_clock::now() - helloSent, 900ms);
    // One start belongs to each session, so a count of 2 together with a running pipeline means
    // that capture was started again for the newer client.
    EXPECT_TRUE(eventually([&] { return pipeline->starts() == 2 && pipeline->isRunning(); }));
    // 320 bytes fill exactly one frame, so a single read must deliver the whole chunk.
    const auto chunk = deterministicPcm(0, 320);
    pipeline->emit(chunk);
    ASSERT_TRUE(std::holds_alternative<Client::Message>(newer.read()));
    EXPECT_EQ(newer.receivedAudio, std::string(chunk.begin(), chunk.end()));
}

TEST_F(AudioServerWireTest, FirstMessageRulesOnTheWire) {
    startServer();
    const std::string shortAuth = authMessage("");
    // The length of the JSON around the ticket is subtracted, so the whole message, not the
    // ticket, is exactly 4096 bytes. One more character gives 4097, the first size refused.
    const std::string ticket4096(4096 - shortAuth.size(), 'k');
    const std::string ticket4097 = ticket4096 + "k";
    // Both long tickets are registered, so the 4097-byte message can fail on its size alone and
    // not on an unknown ticket.
    addTicket(ticket4096);
    addTicket(ticket4097);
    addTicket("once");
    struct Case {
        std::string name;
        std::string message;
        bool binary;
        // Empty means that the server must answer auth_ok.
        std::optional<CompanionError> error;
    };
    // The order matters for the ticket "once": the binary attempt must be refused without using it
    // up, the text attempt then spends it, and the replay fails. The 200000-byte case is not JSON
    // at all, yet must be reported as too large, so size is judged before content.
    const std::vector<Case> cases = {
        {"4096 bytes", authMessage(ticket4096), false, std::nullopt},
        {"4097 bytes", authMessage(ticket4097), false, CompanionError::authenticationPayloadTooLarge()},
        {"binary first", authMessage("once"), true, CompanionError::authenticationRequiresText()},
        {"array", "[1]", false, CompanionError::authenticationRequired()},
        {"ticket used", authMessage("once"), false, std::nullopt},
        {"ticket replayed", authMessage("once"), false, CompanionError::authenticationFailed()},
        {"large non-auth", std::string(200000, 'x'), false, CompanionError::authenticationPayloadTooLarge()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh connection per case, since the rules concern the first message and an error ends
        // the connection.
        Client client;
        ASSERT_EQ(client.connect(server->boundPort(), "/audio"), std::nullopt);
        ASSERT_TRUE(testCase.binary ? client.sendBinary(testCase.message) : client.sendText(testCase.message));
        if (!testCase.error) {
            EXPECT_EQ(client.readText(), R"({"type":"auth_ok"})");
            continue;
        }
        EXPECT_EQ(client.readText(), encode(*testCase.error));
        EXPECT_TRUE(client.waitForEnd()) << "every error closes its connection";
    }
    EXPECT_TRUE(log.contains("MacCompanionApp: unexpected initial message type: nil"));
}

TEST_F(AudioServerWireTest, SilentClientIsClosedAfterTheAuthenticationDeadline) {
    startServer();
    Client client;
    ASSERT_EQ(client.connect(server->boundPort(), "/audio"), std::nullopt);
    const auto connected = std::chrono::steady_clock::now();
    // The 7 s read limit lies above the 5 s deadline, so the server's error arrives before the
    // client gives up.
    EXPECT_EQ(client.readText(7s), encode(CompanionError::authenticationTimedOut()));
    // The clock starts after connect returns, a little later than the server's own timer may have
    // started; the bound leaves 500 ms for that.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 4500ms);
    EXPECT_TRUE(client.waitForEnd());
}

// A client that sends pings and never reads fills the server's socket
// buffers with pongs, so the deadline's error and close frame can never be
// written; the deadline tears the connection down all the same.
TEST_F(AudioServerWireTest, PingingClientThatNeverReadsIsClosedAtTheDeadline) {
    startServer();
    // A raw socket gives the test full control over reading: after the upgrade answer it never
    // calls recv again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The small receive buffer is set before connecting, so that it already limits the window the
    // server may send into and the pongs back up sooner.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->boundPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string upgrade =
        "GET /audio HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
    std::string answer;
    char byte = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) answer += byte;
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 101");

    // Masked pings with 125-byte payloads, sent as fast as the socket takes them.
    std::string pings;
    // The explicit length 6 is needed because the header contains zero bytes, at which a plain C
    // string would end. A frame is 6 + 125 = 131 bytes, and a batch of 64 is 8384.
    for (int i = 0; i < 64; ++i) pings += std::string("\x89\xfd\x00\x00\x00\x00", 6) + std::string(125, 'p');
    const auto opened = std::chrono::steady_clock::now();
    bool closed = false;
    // The 20 s cap turns a server that never closes into a failed expectation instead of a hanging
    // test.
    while (!closed && std::chrono::steady_clock::now() - opened < 20s) {
        const auto sent = ::send(fd, pings.data(), pings.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN and EWOULDBLOCK mean that the send buffer is full, which is expected here and
        // says nothing about a close.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
        // POLLRDHUP reports the server's shutdown without reading any data, which this client must
        // not do. The 10 ms wait also keeps the loop from spinning while sends are refused.
        pollfd hangup{fd, POLLRDHUP, 0};
        if (::poll(&hangup, 1, 10) > 0 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR))) closed = true;
    }
    const auto openFor = std::chrono::steady_clock::now() - opened;
    ::close(fd);
    EXPECT_TRUE(closed);
    // The 5 s deadline plus the 3 s close grace, with room for a busy machine.
    EXPECT_LT(openFor, 11s);
    // The lower bound rules out a close for some other reason well before the deadline; the
    // expected latest end is about 5 + 3 = 8 s.
    EXPECT_GE(openFor, 4s);
}

TEST_F(AudioServerWireTest, UpgradeToAnotherPathIsRejected) {
    startServer();
    Client client;
    // connect returns an error, or nullopt on success, so a refused upgrade is any value here.
    EXPECT_NE(client.connect(server->boundPort(), "/other"), std::nullopt);
    EXPECT_TRUE(eventually([&] { return log.contains("MacCompanionApp: rejected websocket connection for unexpected path"); }));
    Client query;
    addTicket("q");
    // The query string takes no part in the path check: the upgrade succeeds and authentication
    // works as usual.
    ASSERT_EQ(query.connect(server->boundPort(), "/audio?client=web"), std::nullopt);
    ASSERT_TRUE(query.sendText(authMessage("q")));
    EXPECT_EQ(query.readText(), R"({"type":"auth_ok"})");
}

TEST_F(AudioServerWireTest, PortInUseFailsTheStart) {
    startServer();
    LocalWebSocketAudioServer::Configuration configuration;
    // The first server still listens on this port, so the second one's bind must fail and start()
    // must return the error instead of a running server.
    configuration.port = server->boundPort();
    configuration.audioPipeline = std::make_shared<FakeAudioSampleSource>();
    auto second = LocalWebSocketAudioServer::create(configuration, SystemScheduler::shared());
    auto started = second->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(log.linesContaining("MacCompanionApp WebSocket listener state: failed(").size(), 1u);
}

TEST_F(AudioServerWireTest, ClientThatStopsReadingIsClosedInsteadOfBufferingWithoutBound) {
    startServer();
    Client client;
    openSession(client, "T");
    server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
    // The client reads nothing more; the kernel's socket buffers fill first,
    // then the server's queue of unsent frames.
    const auto chunk = deterministicPcm(0, 32000);
    // The predicate does the work as well as the check: each poll emits another 32000 bytes, or
    // 100 frames. The limit is 60 s instead of the default 5 s because all the buffers must fill
    // first.
    const bool closed = eventually(
        [&] {
            pipeline->emit(chunk);
            return !log.linesContaining("MacCompanionApp: closing websocket connection that stopped reading audio")
                        .empty();
        },
        60s);
    EXPECT_TRUE(closed);
    // Dropping the stalled client must also end its session, so capture does not keep running with
    // nobody listening.
    EXPECT_TRUE(eventually([&] { return !pipeline->isRunning() && !server->recordingActive(); }));
}

// MARK: - TLS

class TlsAudioServerWireTest : public AudioServerWireTest {
protected:
    void SetUp() override {
        const auto key = directory.path() / "key.pem";
        const auto certificate = directory.path() / "cert.pem";
        auto made = ChildProcess::run("/usr/bin/openssl",
                                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                                       certificate.string(), "-days", "1", "-subj", "/CN=localhost", "-addext",
                                       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                                      {std::nullopt, 60s, {}});
        // Two failures are told apart: openssl could not be run (made.error()), or it ran and
        // reported a problem on standard error.
        ASSERT_TRUE(made && made->succeeded()) << (made ? made->standardError : made.error());

        serverTls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(serverTls->native_handle(), TLS1_2_VERSION);
        serverTls->use_certificate_chain_file(certificate.string());
        serverTls->use_private_key_file(key.string(), boost::asio::ssl::context::pem);

        clientTls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        // Being self-signed, the certificate is its own trust anchor; without this line the
        // verification demanded by verify_peer would reject the server.
        clientTls->load_verify_file(certificate.string());
        clientTls->set_verify_mode(boost::asio::ssl::verify_peer);
    }

    TemporaryDirectory directory;
    std::shared_ptr<boost::asio::ssl::context> serverTls;
    std::shared_ptr<boost::asio::ssl::context> clientTls;
};

TEST_F(TlsAudioServerWireTest, StreamsOverTlsWithTheTrustedCertificate) {
    startServer(serverTls);
    Client client;
    openSession(client, "T", clientTls);
    server->handleCaptureStateChanged(CompanionNativeCaptureState::streaming);
    EXPECT_EQ(client.readText(), encode(CompanionReady{16000, 1, 16, CompanionCaptureState::readyAndStreaming}));
    // 640 bytes are exactly two frames, so two reads must return everything with nothing left
    // pending.
    const auto chunk = deterministicPcm(0, 640);
    pipeline->emit(chunk);
    for (int frame = 0; frame < 2; ++frame) {
        auto result = client.read();
        ASSERT_TRUE(std::holds_alternative<Client::Message>(result));
    }
    EXPECT_EQ(client.receivedAudio, std::string(chunk.begin(), chunk.end()));
    EXPECT_TRUE(client.close());
    EXPECT_TRUE(eventually([&] { return !pipeline->isRunning(); }));
}

TEST_F(TlsAudioServerWireTest, PlainClientOnTheTlsPortIsAClientFailureOnly) {
    startServer(serverTls);
    Client plain;
    // The client sends a plain HTTP upgrade where the server expects a TLS handshake, so
    // connecting must fail.
    EXPECT_NE(plain.connect(server->boundPort(), "/audio"), std::nullopt);
    EXPECT_TRUE(eventually([&] {
        // Only the fixed beginning of the line is matched, since the error text follows it.
        return !log.linesContaining("MacCompanionApp: websocket connection failed but silent secure-local verification "
                                    "passed. context=websocket connection failed error=")
                    .empty();
    }));
    // Checked after the log line has appeared, when the verification has already passed; a
    // client's mistake must not be reported as a failure of the secure setup. The lock matches the
    // one in the callback that fills the list.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(secureFailures.empty());
}

}  // namespace
