/*
 * Drives a running LocalControlServer through real loopback sockets, plain and TLS, and checks its
 * answers, closures, log lines and failure callback. ControlServerFixture points a real auth
 * manager at a stub backend, starts the server and offers send() as a blocking one-request client;
 * tests about broken or half-finished exchanges open their own sockets. The server works on its
 * own queue, so effects that may follow a closed connection are awaited by bounded polling, and an
 * expected absence by a short sleep. CapturedLog has to exist before the step whose lines are
 * counted.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "control/CompanionAuthManager.h"
#include "control/LocalControlServer.h"
#include "control/tests/HttpStubServer.h"
#include "core/Log.h"
#include "core/Url.h"
#include "testsupport/SecondLocalUser.h"
#include "testsupport/TestTlsIdentity.h"

using namespace kestova;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// The exact CORS bytes for the origin that get() sends by default and post() always sends.
// Comparing the block whole fixes the order of the lines as well as their values.
const std::string kCors =
    "Access-Control-Allow-Origin: https://localhost:8080\r\nVary: Origin\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";

// The raw bytes of one answer. status() reads the three characters after "HTTP/1.1 ", which is
// nine long, so "HTTP/1.1 204 No Content" gives 204. It needs an answer to be there: on an empty
// text, substr(9) throws. body() likewise needs the blank line that ends the headers.
struct Response {
    std::string text;
    int status() const { return std::stoi(text.substr(9, 3)); }
    std::string body() const { return text.substr(text.find("\r\n\r\n") + 4); }
    bool hasCors() const { return text.find("Access-Control-Allow-Origin") != std::string::npos; }
};

// A running control server (plain, or TLS with a test identity) over a real
// auth manager whose backend is a loopback stub.
class ControlServerFixture {
public:
    // The server is already running when the constructor returns, so adjust is the only way to
    // change its configuration. It runs after the defaults are filled in and can override each of
    // them.
    explicit ControlServerFixture(bool secure = false,
                                  const std::function<void(LocalControlServer::Configuration&)>& adjust = {}) {
        CompanionTrustedBackendConfiguration backend{*Url::parse(backendStub.url("/api/desktop-pair/validate")), true};
        authManager = CompanionAuthManager::create(backend, SystemScheduler::shared());
        LocalControlServer::Configuration configuration;
        // Port 0 lets the system pick a free port, so fixtures do not collide; clients must ask
        // boundPort() for the real one.
        configuration.port = 0;
        configuration.authManager = authManager;
        configuration.allowedOrigins = {"https://localhost:8080", "http://localhost:4200", "https://app.kestova.app"};
        if (secure) {
            tls = std::make_shared<ssl::context>(ssl::context::tls_server);
            // Both calls take a reference of their own, so the identity keeps ownership of its
            // certificate and key.
            SSL_CTX_use_certificate(tls->native_handle(), identity.certificate.get());
            SSL_CTX_use_PrivateKey(tls->native_handle(), identity.key.get());
            configuration.tlsContext = tls;
            // Counts each run and answers according to identityBroken, so a test can make the
            // identity fail while the server is running and see how often it was checked.
            configuration.silentSecureLocalVerification = [this]() -> std::optional<std::string> {
                ++verifications;
                if (identityBroken) return std::string("The localhost identity is no longer usable.");
                return std::nullopt;
            };
        }
        if (adjust) adjust(configuration);
        server = LocalControlServer::create(std::move(configuration), SystemScheduler::shared());
        // Has to be installed before start(), since the server calls it from its own queue.
        server->onSecureLocalFailure = [this](const std::string& message) {
            // The message is stored before the atomic count goes up, so a test that has seen the
            // new count through waitForFailures() can read the message from its own thread.
            lastFailure = message;
            ++failures;
        };
        auto started = server->start();
        // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed start is
        // recorded and the test carries on. The error is read only on failure, as a successful
        // result holds none.
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
    }

    // Opens a new connection for each request, as the server serves one request per connection. A
    // failed connect, handshake or write throws and so fails the test.
    Response send(const std::string& request,
                  const asio::ip::address& address = asio::ip::address_v4::loopback()) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(address, server->boundPort()));
        std::string text;
        boost::system::error_code error;
        if (tls) {
            // No verification is set on this context, so the client accepts the test identity
            // without a trust store.
            ssl::context clientContext(ssl::context::tls_client);
            ssl::stream<tcp::socket&> stream(socket, clientContext);
            stream.handshake(ssl::stream_base::client);
            asio::write(stream, asio::buffer(request));
            // Reads until the server closes, which asio reports as an error. The error is
            // deliberately not checked: after a reset the text is just shorter or empty, and the
            // caller's checks on it fail.
            asio::read(stream, asio::dynamic_buffer(text), error);
        } else {
            asio::write(socket, asio::buffer(request));
            asio::read(socket, asio::dynamic_buffer(text), error);
        }
        return Response{text};
    }

    // Waits (bounded) for the failure callback count to reach n.
    bool waitForFailures(int n) {
        // At most 200 waits of 10 ms, so about two seconds before giving up; it ends as soon as
        // the count is reached.
        for (int i = 0; i < 200 && failures.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return failures.load() >= n;
    }

    HttpStubServer backendStub;
    kestova::testing::TestTlsIdentity identity;
    std::shared_ptr<ssl::context> tls;
    std::shared_ptr<CompanionAuthManager> authManager;
    std::shared_ptr<LocalControlServer> server;
    std::atomic<bool> identityBroken{false};
    std::atomic<int> failures{0};
    std::atomic<int> verifications{0};
    std::string lastFailure;
};

// originLine is a whole header line with its own line ending, so an empty string leaves the header
// out and the final "\r\n" still ends the header block.
std::string get(const std::string& path, const std::string& originLine = "Origin: https://localhost:8080\r\n") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + originLine + "\r\n";
}

// extraHeaders holds zero or more complete lines, each ending in "\r\n". Content-Length is
// computed from the body, so the server waits for exactly the bytes that are sent.
std::string post(const std::string& path, const std::string& body, const std::string& extraHeaders = "") {
    return "POST " + path + " HTTP/1.1\r\nOrigin: https://localhost:8080\r\n" + extraHeaders +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// True once the server has closed the socket (end of stream or reset),
// false if it is still open after the limit. Bytes the server sends first
// (TLS session tickets) are read and dropped.
bool closedByServerWithin(tcp::socket& socket, std::chrono::milliseconds limit) {
    // The end is fixed once, so a server that keeps sending bytes cannot extend the wait: each
    // round polls only for the time still left.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{socket.native_handle(), POLLIN, 0};
        // A timeout and a failed poll both count as still open.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        // Zero is an orderly end of stream and a negative result a reset; both mean closed. A
        // positive count is data, which is dropped before the next round.
        if (::recv(socket.native_handle(), buffer, sizeof buffer, 0) <= 0) return true;
    }
}

// The first bytes of a TLS ClientHello record, and no more.
const std::string kHalfClientHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

}  // namespace

TEST(LocalControlServerTest, OriginNormalisation) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://localhost:8080", "https://localhost:8080"},
        {"HTTPS://LOCALHOST:8080", "https://localhost:8080"},
        {"  http://localhost:4200/ \n", "http://localhost:4200"},
        {"https://app.kestova.app:443", "https://app.kestova.app"},
        {"http://localhost:80", "http://localhost"},
        {"https://localhost:8080/?q=1#x", "https://localhost:8080"},
        {"https://localhost:8080/path", std::nullopt},
        {"https://user@localhost:8080", std::nullopt},
        {"ftp://localhost", std::nullopt},
        {"null", std::nullopt},
        {"NULL", std::nullopt},
        {"", std::nullopt},
        {"localhost:8080", std::nullopt},
    };
    for (const auto& [origin, expected] : cases) {
        EXPECT_EQ(LocalControlServer::normalizeOrigin(origin), expected) << origin;
    }
}

TEST(LocalControlServerTest, RoutesAndCorsTable) {
    ControlServerFixture fixture;
    struct Case {
        std::string request;
        int status;
        bool cors;
        std::string body;  // empty: not checked
    };
    // An origin that is missing, unknown or malformed gets 403, and a method and path without a
    // route get 404, both without CORS lines. Errors from a route that was reached (401, 500)
    // carry them, so the page may read the message. A preflight must name a method the path has:
    // POST for /status is refused, while "post" in lower case matches /ws-ticket. "bearer" in
    // lower case is treated as no token at all, unlike "Bearer" with a bad one.
    const std::vector<Case> cases = {
        {get("/status"), 200, true, R"({"available":true,"recordingActive":false})"},
        {get("/status?probe=1"), 200, true, R"({"available":true,"recordingActive":false})"},
        {get("/status", ""), 403, false, "Forbidden"},
        {get("/status", "Origin: null\r\n"), 403, false, "Forbidden"},
        {get("/status", "Origin: https://evil.example\r\n"), 403, false, "Forbidden"},
        {get("/challenge", "Origin: https://localhost:8080/app\r\n"), 403, false, "Forbidden"},
        {"OPTIONS /status HTTP/1.1\r\nOrigin: https://localhost:8080\r\nAccess-Control-Request-Method: POST\r\n\r\n",
         403, false, "Forbidden"},
        {"OPTIONS /ws-ticket HTTP/1.1\r\nOrigin: https://localhost:8080\r\nAccess-Control-Request-Method: post\r\n\r\n",
         204, true, ""},
        {"OPTIONS /status HTTP/1.1\r\nOrigin: https://localhost:8080\r\n\r\n", 403, false, "Forbidden"},
        {"OPTIONS /status HTTP/1.1\r\nOrigin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n\r\n", 403,
         false, "Forbidden"},
        {"POST /status HTTP/1.1\r\nOrigin: https://localhost:8080\r\n\r\n", 404, false, "Not Found"},
        {"PUT /challenge HTTP/1.1\r\nOrigin: https://localhost:8080\r\n\r\n", 404, false, "Not Found"},
        {post("/ws-ticket", ""), 401, true, R"({"message":"Kestova requires a local session token."})"},
        {post("/ws-ticket", "", "Authorization: bearer abc\r\n"), 401, true,
         R"({"message":"Kestova requires a local session token."})"},
        {post("/ws-ticket", "", "Authorization: Bearer abc.def\r\n"), 401, true,
         R"({"message":"The desktop local session is invalid or expired."})"},
        {post("/pair/complete", "not json"), 500, true, R"({"message":"Pairing failed"})"},
        {post("/pair/complete", R"({"pairCode":"123"})"), 500, true, R"({"message":"Pairing failed"})"},
        {post("/pair/complete", R"({"pairCode":"123","challengeNonce":"unknown"})"), 401, true,
         R"({"message":"The desktop pairing request could not be validated."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto response = fixture.send(c.request);
        EXPECT_EQ(response.status(), c.status) << response.text;
        EXPECT_EQ(response.hasCors(), c.cors) << response.text;
        if (c.cors) {
            // Searched as one run of bytes that includes the following Connection line, so an
            // extra header in between fails the check.
            EXPECT_NE(response.text.find(kCors + "Connection: close\r\n"), std::string::npos) << response.text;
        }
        if (!c.body.empty()) {
            EXPECT_EQ(response.body(), c.body);
        }
    }
    // The origin is sent in upper case and must come back normalized. The whole answer is
    // compared, so this also pins the header order and the Content-Length of 0 on a 204.
    const auto preflight = fixture.send(
        "OPTIONS /ws-ticket HTTP/1.1\r\nOrigin: HTTPS://LOCALHOST:8080\r\nAccess-Control-Request-Method: post\r\n\r\n");
    EXPECT_EQ(preflight.text, "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n" +
                                  kCors + "Connection: close\r\n\r\n");
}

// Walks the steps in the order a page must take them: the challenge gives the nonce, pairing with
// it gives the session token, and the token buys a WebSocket ticket. Each step feeds a value from
// the previous answer into the next request.
TEST(LocalControlServerTest, PairsIssuesATicketAndReportsRecording) {
    ControlServerFixture fixture(/*secure=*/true);
    const auto challenge = json::parse(fixture.send(get("/challenge")).body());
    const std::string nonce = challenge["challengeNonce"];
    EXPECT_EQ(nonce.size(), 36u);

    // The backend's answer repeats the nonce just issued, so it can be prepared only after the
    // challenge has been fetched and before pairing is requested.
    fixture.backendStub.respondWith(200, json{{"pairingId", "8c7d3b1e-2f4a-4c55-9f0e-1a2b3c4d5e6f"},
                                              {"userId", "1f0e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                                              {"sessionScope", "desktop_audio"},
                                              {"maxSessionDurationSeconds", 3600},
                                              {"companionChallengeNonce", nonce}}
                                             .dump());
    const auto paired = fixture.send(post("/pair/complete", json{{"pairCode", "481516"}, {"challengeNonce", nonce}}.dump()));
    ASSERT_EQ(paired.status(), 200) << paired.text;
    EXPECT_TRUE(paired.hasCors());
    const auto session = json::parse(paired.body());
    // The backend sent this id in lower case; the page receives it in upper case.
    EXPECT_EQ(session["userId"], "1F0E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    EXPECT_EQ(session["sessionScope"], "desktop_audio");
    ASSERT_EQ(fixture.backendStub.requests().size(), 1u);
    // Only the pair code goes to the backend. The nonce that the page sent along is not forwarded.
    EXPECT_EQ(fixture.backendStub.requests()[0].body, R"({"pairCode":"481516"})");

    // The challenge is spent.
    EXPECT_EQ(fixture.send(post("/pair/complete", json{{"pairCode", "481516"}, {"challengeNonce", nonce}}.dump())).status(),
              401);

    const auto ticket = fixture.send(
        post("/ws-ticket", "", "Authorization: Bearer " + session["localSessionToken"].get<std::string>() + "\r\n"));
    ASSERT_EQ(ticket.status(), 200) << ticket.text;
    const std::string wsTicket = json::parse(ticket.body())["wsTicket"];
    // A ticket works once: the first use succeeds and the second, with the same string, is
    // refused.
    EXPECT_TRUE(fixture.authManager->consumeWebSocketTicket(wsTicket));
    EXPECT_FALSE(fixture.authManager->consumeWebSocketTicket(wsTicket));

    // Installed while the server is running, and the next status already reports it. Without a
    // provider the status says false, as the routes table shows.
    fixture.authManager->setRecordingActiveProvider([] { return true; });
    EXPECT_EQ(fixture.send(get("/status")).body(), R"({"available":true,"recordingActive":true})");
}

TEST(LocalControlServerTest, SecureLocalFailureIsReportedOnceAndOnlyWhenVerificationFails) {
    ControlServerFixture fixture(/*secure=*/true);
    CapturedLog log;
    // Sends plain HTTP to the TLS port, which breaks the handshake, and reads until the server
    // closes. The verification and its log line can come later than the close, so callers still
    // have to wait for them.
    auto failHandshake = [&] {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), fixture.server->boundPort()));
        asio::write(socket, asio::buffer(std::string("GET /status HTTP/1.1\r\n\r\n")));  // not a TLS hello
        std::string ignored;
        boost::system::error_code error;
        asio::read(socket, asio::dynamic_buffer(ignored), error);
    };
    // First failure, with a healthy identity: the verification passes, which is logged, and the
    // callback stays silent.
    failHandshake();
    for (int i = 0; i < 200 && log.linesContaining("silent secure-local verification passed").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(log.linesContaining("silent secure-local verification passed").size(), 1u);
    EXPECT_EQ(fixture.failures.load(), 0);

    // Set before the next broken handshake, so that the verification following it is the one that
    // fails. This is the step that must trigger the callback.
    fixture.identityBroken = true;
    failHandshake();
    ASSERT_TRUE(fixture.waitForFailures(1));
    EXPECT_EQ(fixture.lastFailure, "The localhost identity is no longer usable.");
    EXPECT_EQ(log.linesContaining("MacCompanionApp: Kestova local control path failed. context=local control "
                                  "connection failed error=").size(),
              1u);
    // The identity is still broken, but the failure has already been reported. A second callback
    // can only be ruled out by waiting a while, hence the sleep before the count is read again.
    failHandshake();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fixture.failures.load(), 1);
    // Three broken handshakes, three lines: each is logged as a plain connection failure, whatever
    // the verification said about the identity.
    EXPECT_EQ(log.linesContaining("MacCompanionApp: local control connection failed after listener startup; treating "
                                  "as request/session failure, not secure-localhost loss.").size(),
              3u);
}

TEST(LocalControlServerTest, InsecureModeNeverReportsSecureLocalFailures) {
    ControlServerFixture fixture;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), fixture.server->boundPort()));
    // Without TLS these bytes are parsed as HTTP: the blank line completes the header block and
    // "garbage" becomes the path. There is no Origin header, yet the expected answer is 404 and
    // not 403, so the route is looked up before the origin is checked.
    asio::write(socket, asio::buffer(std::string("\x16\x03\x01 garbage\r\n\r\n")));
    std::string text;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(text), error);
    EXPECT_EQ(Response{text}.status(), 404);  // read as a request for an unknown route
    EXPECT_EQ(fixture.failures.load(), 0);
}

// The fixture lives on the heap so that it can be destroyed in the middle of the test, before the
// second server asks for the same port.
TEST(LocalControlServerTest, StopClosesTheListenerAndAnotherServerCanBindThePort) {
    auto fixture = std::make_unique<ControlServerFixture>();
    const auto port = fixture->server->boundPort();
    fixture->server->stop();
    fixture.reset();
    LocalControlServer::Configuration configuration;
    configuration.port = port;
    // This backend address is only there to build an auth manager; no request is sent in this
    // test, so nothing is asked of it.
    configuration.authManager = CompanionAuthManager::create(
        CompanionTrustedBackendConfiguration{*Url::parse("http://127.0.0.1:9/api/desktop-pair/validate"), true},
        SystemScheduler::shared());
    auto again = LocalControlServer::create(std::move(configuration), SystemScheduler::shared());
    EXPECT_TRUE(again->start());
}

// The session tickets travel with the answer: a client that keeps its
// session resumes it on its next connection, over TLS 1.3 and TLS 1.2 alike,
// and reads the whole answer both times.
TEST(LocalControlServerTest, ClientsResumeTheirTlsSessionOnTheNextConnection) {
    ControlServerFixture fixture(/*secure=*/true);
    // Both versions are covered because they deliver tickets differently: TLS 1.2 within the
    // handshake, TLS 1.3 after it, so a TLS 1.3 client must read on to get one.
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        ssl::context clientContext(ssl::context::tls_client);
        // The same minimum and maximum pin the version, so the pass cannot quietly negotiate the
        // other one.
        SSL_CTX_set_min_proto_version(clientContext.native_handle(), version);
        SSL_CTX_set_max_proto_version(clientContext.native_handle(), version);
        // Owns the reference that SSL_get1_session returns, so the session outlives the stream of
        // the first pass and can be offered in the second.
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, SSL_SESSION_free);
        // The first pass makes a full handshake and keeps the session; the second offers it and
        // must be told that it was reused.
        for (const bool resuming : {false, true}) {
            asio::io_context io;
            ssl::stream<tcp::socket> stream(io, clientContext);
            stream.lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), fixture.server->boundPort()));
            // Has to come before the handshake, as the session is offered in the ClientHello. In
            // the first pass there is none yet.
            if (session) SSL_set_session(stream.native_handle(), session.get());
            stream.handshake(ssl::stream_base::client);
            asio::write(stream, asio::buffer(get("/status")));
            std::string text;
            boost::system::error_code error;
            asio::read(stream, asio::dynamic_buffer(text), error);
            // asio reports a clean end of file only when the peer's close_notify has come; a
            // connection that is just dropped gives stream_truncated. This therefore shows that
            // the server ended the TLS stream properly after its answer.
            EXPECT_EQ(error, asio::error::eof) << error.message();
            EXPECT_EQ(Response{text}.status(), 200);
            EXPECT_EQ(Response{text}.body(), R"({"available":true,"recordingActive":false})");
            EXPECT_EQ(SSL_session_reused(stream.native_handle()) == 1, resuming);
            // The client's own close_notify: OpenSSL forgets the session of a connection cut short.
            boost::system::error_code ignored;
            stream.shutdown(ignored);
            // Read after the answer: a TLS 1.3 session is resumable once its ticket has come.
            session.reset(SSL_get1_session(stream.native_handle()));
            ASSERT_TRUE(session && SSL_SESSION_is_resumable(session.get()));
        }
    }
}

// Clients that connect and then hold still, at each step of the exchange,
// are closed at the deadline; the server goes on serving.
TEST(LocalControlServerTest, ClientsThatHoldStillAreClosedAtTheDeadline) {
    // A short timeout keeps the test quick, yet leaves room to tell a close at the deadline from a
    // close at once.
    ControlServerFixture fixture(/*secure=*/true, [](LocalControlServer::Configuration& configuration) {
        configuration.exchangeTimeout = std::chrono::milliseconds(300);
    });
    CapturedLog log;
    asio::io_context io;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), fixture.server->boundPort());
    ssl::context clientContext(ssl::context::tls_client);

    // Three clients, each stuck at a different step: one never starts its handshake, one stops
    // inside it, and one completes it but leaves its request unfinished.
    tcp::socket onlyTcp(io);
    onlyTcp.connect(endpoint);
    tcp::socket halfHello(io);
    halfHello.connect(endpoint);
    asio::write(halfHello, asio::buffer(kHalfClientHello));
    ssl::stream<tcp::socket> halfRequest(io, clientContext);
    halfRequest.lowest_layer().connect(endpoint);
    halfRequest.handshake(ssl::stream_base::client);
    // The blank line is missing, so the header block never ends and the server keeps waiting for
    // more.
    asio::write(halfRequest, asio::buffer(std::string("GET /status HTTP/1.1\r\nOrigin: https://localhost:8080\r\n")));
    const auto opened = std::chrono::steady_clock::now();

    EXPECT_TRUE(closedByServerWithin(onlyTcp, std::chrono::seconds(5)));
    EXPECT_TRUE(closedByServerWithin(halfHello, std::chrono::seconds(5)));
    // Watches the raw socket under the TLS stream, since only the closing matters; encrypted bytes
    // that arrive first are thrown away unread.
    EXPECT_TRUE(closedByServerWithin(halfRequest.next_layer(), std::chrono::seconds(5)));
    // Taken after the last client had connected, so part of its 300 ms may already have passed.
    // The bound of 250 ms allows for that and still fails if all three were closed at once.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(250));
    // Three connections timed out, but this line is expected only once, so repeated closures do
    // not each add one.
    EXPECT_EQ(log.count("MacCompanionApp: closed a local control connection that sent no complete request within "
                        "300 ms"),
              1u);
    EXPECT_EQ(fixture.send(get("/status")).status(), 200);
}

// A flood of idle clients beyond the cap: each newcomer closes the oldest
// waiting client, so a legitimate client is served at once.
TEST(LocalControlServerTest, AtTheConnectionLimitTheOldestWaitingClientMakesRoom) {
    ControlServerFixture fixture(/*secure=*/false, [](LocalControlServer::Configuration& configuration) {
        // Far longer than the test takes, so a connection closed here was closed by the limit and
        // not by its deadline.
        configuration.exchangeTimeout = std::chrono::seconds(60);
        configuration.maximumConnections = 4;
    });
    CapturedLog log;
    asio::io_context io;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), fixture.server->boundPort());
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(io));
        idle.back()->connect(endpoint);
        // Each is accepted before the next, so the order of arrival is known.
        ASSERT_FALSE(closedByServerWithin(*idle.back(), std::chrono::milliseconds(30))) << i;
    }

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fixture.send(get("/status")).status(), 200);
    // Well under the 60 second deadline: the client was served because an older one made room, not
    // because waiting clients ran out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // 12 idle + 1 legitimate against a cap of 4: the 9 oldest were closed.
    for (std::size_t i = 0; i < idle.size(); ++i) {
        // Clients 0 to 8 should be closed and get up to two seconds to show it. Clients 9 to 11
        // should still be open, which can only be confirmed by waiting, so they get a short 100 ms
        // each.
        EXPECT_EQ(closedByServerWithin(*idle[i], std::chrono::milliseconds(i < 9 ? 2000 : 100)), i < 9) << i;
    }
    // Nine clients were closed for room, yet the line is expected once, as with the deadline
    // closures.
    EXPECT_EQ(log.count("MacCompanionApp: local control server at its limit of 4 connections; closed the oldest "
                        "waiting one"),
              1u);
}

// The size limit holds for the whole request however it is split: a
// request of exactly 65536 bytes in pieces reaches the router, one byte
// more does not (it would reach the pairing backend).
TEST(LocalControlServerTest, RequestLimitHoldsAcrossReads) {
    for (const bool secure : {false, true}) {
        ControlServerFixture fixture(secure);
        const auto challenge = json::parse(fixture.send(get("/challenge")).body());
        // Builds a valid pairing request of exactly the given total size. The length depends on
        // itself, because the digits of Content-Length count towards the total, so digit counts
        // are tried until one fits its own result.
        auto pairingOfSize = [&](std::size_t total) {
            const std::string pairing = json{{"pairCode", "481516"}, {"challengeNonce", challenge["challengeNonce"]}}.dump();
            const std::string head = "POST /pair/complete HTTP/1.1\r\nOrigin: https://localhost:8080\r\nContent-Length: ";
            // JSON allows trailing blanks: pad the body to the wanted size.
            for (std::size_t digits = 1;; ++digits) {
                // The 4 is the blank line's "\r\n\r\n". For a total of 65536 the head has 78
                // bytes; guessing 1 digit gives 65453, which has 5 digits, and so on until 5
                // digits give 65449, which fits.
                const std::size_t bodyBytes = total - head.size() - 4 - digits;
                if (std::to_string(bodyBytes).size() != digits) continue;
                return head + std::to_string(bodyBytes) + "\r\n\r\n" + pairing +
                       std::string(bodyBytes - pairing.size(), ' ');
            }
        };
        struct Case {
            std::size_t bytes;
            bool routed;
        };
        // The limit itself, one byte over it, and about twice the limit, which stays over it by
        // far however the reads fall.
        for (const auto& [bytes, routed] : {Case{65536, true}, Case{65537, false}, Case{130 * 1024, false}}) {
            SCOPED_TRACE(std::to_string(bytes) + (secure ? " over TLS" : " over TCP"));
            const auto before = fixture.backendStub.requests().size();
            const auto request = pairingOfSize(bytes);
            asio::io_context io;
            ssl::context clientContext(ssl::context::tls_client);
            // Serves both modes: in the plain one the handshake is skipped and the bytes go
            // through next_layer(), the TCP socket inside.
            ssl::stream<tcp::socket> stream(io, clientContext);
            stream.lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), fixture.server->boundPort()));
            if (secure) stream.handshake(ssl::stream_base::client);
            boost::system::error_code error;
            // Pieces of 20000 bytes cut 65536 into three full ones and a last one of 5536, and the
            // pause lets them arrive in separate reads. The loop stops at the first write error,
            // as the server may refuse the request and close before all of it is sent.
            for (std::size_t offset = 0; offset < request.size() && !error; offset += 20000) {
                const auto piece = asio::buffer(request.data() + offset, std::min<std::size_t>(20000, request.size() - offset));
                if (secure) {
                    asio::write(stream, piece, error);
                } else {
                    asio::write(stream.next_layer(), piece, error);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::string answer;
            if (secure) {
                asio::read(stream, asio::dynamic_buffer(answer), error);
            } else {
                asio::read(stream.next_layer(), asio::dynamic_buffer(answer), error);
            }
            // A refused request is answered 413, unless the close of a socket
            // with unread bytes reset the connection before the answer was read.
            if (!routed && !answer.empty()) {
                EXPECT_EQ(Response{answer}.status(), 413) << answer.substr(0, 80);
            }
            // Counted after the connection has ended. A routed request adds exactly one backend
            // call and a refused one adds none, which holds even when a reset has swallowed the
            // 413.
            EXPECT_EQ(fixture.backendStub.requests().size(), before + (routed ? 1 : 0));
        }
    }
}

// Many aborted handshakes cost a few log lines and a signature or two, not
// three lines and one signature each.
TEST(LocalControlServerTest, AbortedHandshakeFloodIsVerifiedAndLoggedSparingly) {
    ControlServerFixture fixture(/*secure=*/true);
    CapturedLog log;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), fixture.server->boundPort());
    // One client after the other, each waiting until it is closed, so the server sees 40 separate
    // failures.
    for (int i = 0; i < 40; ++i) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(endpoint);
        asio::write(socket, asio::buffer(std::string("GET /status HTTP/1.1\r\n\r\n")));  // not a TLS hello
        EXPECT_TRUE(closedByServerWithin(socket, std::chrono::seconds(5)));
    }
    // The failures inside the first interval are checked once when it ends.
    for (int i = 0; i < 300 && fixture.verifications.load() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The bound below is an upper one, so late verifications get time to show up before they are
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(fixture.verifications.load(), 1);
    // 40 failures may cost at most three verifications. The exact number depends on how the
    // failures fall into the intervals.
    EXPECT_LE(fixture.verifications.load(), 3);
    EXPECT_EQ(log.linesContaining("silent secure-local verification passed").size(),
              static_cast<std::size_t>(fixture.verifications.load()));
    // Both lines about a failed connection stop at five for the 40 failures, which keeps a flood
    // from filling the log.
    EXPECT_EQ(log.linesContaining("MacCompanionApp: local control connection failed after listener startup").size(), 5u);
    EXPECT_EQ(log.linesContaining("MacCompanionApp LocalControlServer connection state: failed(").size(), 5u);
    EXPECT_EQ(fixture.failures.load(), 0);
}

namespace {

// Binds to ::1 on a port the system picks, without listening. That fails where IPv6 is off or the
// address is missing. The port is free again on return, when the acceptor is destroyed.
bool machineHasIpv6Loopback() {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(tcp::v6(), error);
    // Binding only after a successful open keeps the first error and avoids using a socket that
    // was never opened.
    if (!error) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), error);
    return !error;
}

}  // namespace

// Browsers try localhost on ::1 first: the server answers there too, on the
// same port, plain and over TLS.
TEST(LocalControlServerTest, AnswersOnBothLoopbackAddresses) {
    if (!machineHasIpv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        // Created before the fixture, because the listener lines are written while the fixture's
        // constructor starts the server.
        CapturedLog log;
        ControlServerFixture fixture(secure);
        const auto port = std::to_string(fixture.server->boundPort());
        for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
            EXPECT_EQ(fixture.send(get("/status"), address).status(), 200) << address.to_string();
        }
        // The server reports ready once, although it listens on two addresses; the second address
        // has a line of its own.
        EXPECT_EQ(log.count("MacCompanionApp LocalControlServer listener state: ready"), 1u);
        EXPECT_EQ(log.count("MacCompanionApp: local control listener on [::1]:" + port + ": ready"), 1u);
        EXPECT_FALSE(fixture.server->heldSecondaryAddress());
    }
}

// Another user squatting one loopback address: ::1 held leaves the server
// running on 127.0.0.1 and says who holds it; 127.0.0.1 held fails the
// start, naming the port and its holder.
TEST(LocalControlServerTest, AnotherUserHoldingALoopbackAddressIsNamed) {
    // Outside the private world the test hands itself to runThisTestInPrivateWorld() and returns.
    // The steps below run only where inPrivateWorld() is true.
    if (!kestova::testing::SecondLocalUser::inPrivateWorld()) {
        return kestova::testing::SecondLocalUser::runThisTestInPrivateWorld();
    }
    using kestova::testing::HeldPort;
    using kestova::testing::SecondLocalUser;
    const std::string holder = "user " + SecondLocalUser::name();
    {
        // Holds the port before the server starts. The number is fixed, as squatter and server
        // must want the same one; port 0 would avoid the clash.
        HeldPort squatter("::1", 17778, SecondLocalUser::uid(), SecondLocalUser::gid());
        // Without this, a squatter that failed to get the port would surface as confusing failures
        // in the checks on the server.
        ASSERT_TRUE(squatter.isHeld());
        CapturedLog log;
        ControlServerFixture fixture(false, [](LocalControlServer::Configuration& configuration) {
            configuration.port = 17778;
        });
        EXPECT_EQ(fixture.send(get("/status")).status(), 200);
        // Read on the thread that ran start() through the fixture's constructor, as
        // heldSecondaryAddress() requires.
        EXPECT_EQ(fixture.server->heldSecondaryAddress(), (HeldLoopbackPort{"::1", 17778, holder}));
        EXPECT_EQ(fixture.server->heldSecondaryAddress()->describe(),
                  "port 17778 on ::1 is held by " + holder);
        EXPECT_EQ(log.count("MacCompanionApp LocalControlServer listener state: ready"), 1u);
        EXPECT_EQ(log.count("MacCompanionApp: local control listener cannot listen on [::1]:17778: held by " + holder +
                            "; browsers that try localhost on ::1 first cannot reach Kestova"),
                  1u);
    }
    {
        HeldPort squatter("127.0.0.1", 17778, SecondLocalUser::uid(), SecondLocalUser::gid());
        ASSERT_TRUE(squatter.isHeld());
        CapturedLog log;
        CompanionTrustedBackendConfiguration backend{*Url::parse("http://127.0.0.1:9/api/desktop-pair/validate"), true};
        LocalControlServer::Configuration configuration;
        configuration.port = 17778;
        configuration.authManager = CompanionAuthManager::create(backend, SystemScheduler::shared());
        // Built without the fixture, whose constructor expects start() to succeed.
        auto server = LocalControlServer::create(std::move(configuration), SystemScheduler::shared());
        auto started = server->start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().held, (HeldLoopbackPort{"127.0.0.1", 17778, holder}));
        // The whole log is compared: the holder is named first, then the listener's failure with
        // the same message that start() returned. A ready line or any mention of ::1 would fail
        // the test.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "MacCompanionApp: local control listener cannot listen on 127.0.0.1:17778: held by " + holder,
                      "MacCompanionApp LocalControlServer listener state: failed(" + started.error().message + ")"}));
    }
}
