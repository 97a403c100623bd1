/*
 * Checks how one HTTP request is gathered from a byte connection and how the answer goes back. The
 * first tests feed the receive loop from a scripted connection that calls back at once, so the
 * whole exchange is over when the call returns and reads can be cut at any byte. The last two run
 * the same loop over loopback TCP and TLS, with the server side on a serial queue and a blocking
 * client on the test thread. In each case the loop either hands the request and its connection to
 * the handler, answers with an error itself, or stops silently.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "testsupport/TestTlsIdentity.h"

#include <deque>
#include <future>
#include <string>
#include <thread>

#include "control/AsioByteConnection.h"
#include "control/LocalHttpExchange.h"
#include "control/LocalHttpParser.h"
#include "control/LocalHttpResponseWriter.h"
#include "core/SerialTaskQueue.h"

namespace kestova {
namespace {

// Hands out scripted reads in order and records what the loop does.
class ScriptedConnection final : public ByteConnection {
public:
    explicit ScriptedConnection(std::deque<ByteConnectionRead> reads) : reads_(std::move(reads)) {}

    // Calls back before returning, so the loop's next read re-enters this method. That is why the
    // entry is taken off the queue before the callback runs.
    void asyncReadSome(std::size_t maximumBytes, std::function<void(ByteConnectionRead)> onRead) override {
        ++readCount;
        lastMaximum = maximumBytes;
        // On an empty script the macro fails the test and returns without calling back, which also
        // ends the loop.
        ASSERT_FALSE(reads_.empty()) << "the loop read past the script";
        auto read = std::move(reads_.front());
        reads_.pop_front();
        onRead(std::move(read));
    }
    // Completes at once and marks the connection closed, so a test can compare the full answer
    // right after the loop.
    void asyncWriteAllThenClose(Bytes bytes, std::function<void()> onClosed) override {
        written = std::string(bytes.begin(), bytes.end());
        closed = true;
        onClosed();
    }
    // Leaves written untouched, which lets a test tell a silent close from an answer followed by a
    // close.
    void close() override { closed = true; }

    int readCount = 0;
    std::size_t lastMaximum = 0;
    std::string written;
    bool closed = false;

private:
    std::deque<ByteConnectionRead> reads_;
};

// A successful read. peerFinished marks that the peer will send nothing more; the last flag, false
// here, marks a read error.
ByteConnectionRead bytesRead(const std::string& text, bool peerFinished = false) {
    return {Bytes(text.begin(), text.end()), peerFinished, false};
}

// What one run left behind. The request stays empty if the handler was not called, and the
// connection is kept so that its record can be inspected.
struct LoopOutcome {
    std::optional<LocalHttpRequest> request;
    std::shared_ptr<ScriptedConnection> connection;
};

// Runs the loop over a script from start to end. The owner must stay alive meanwhile, as the loop
// stops for an owner that is gone.
LoopOutcome runLoop(std::deque<ByteConnectionRead> reads) {
    auto owner = std::make_shared<int>(0);
    LoopOutcome outcome;
    outcome.connection = std::make_shared<ScriptedConnection>(std::move(reads));
    // Capturing the local outcome by reference works because the scripted connection runs every
    // callback before this call returns.
    receiveLocalHttpRequest(outcome.connection, owner,
                            [&](LocalHttpRequest request, std::shared_ptr<ByteConnection>) { outcome.request = request; });
    return outcome;
}

// The loop sends this answer itself, without CORS headers. It also serves for requests that stay
// incomplete, not only for those that are too long.
const std::string kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n"
    "Connection: close\r\n\r\nRequest Too Large";

// The cuts fall inside the method, a header name, the blank line and the body, so the loop has to
// parse the joined bytes and not each read alone.
TEST(LocalHttpExchangeTest, AssemblesARequestFromSmallReads) {
    auto outcome = runLoop({bytesRead("PO"), bytesRead("ST /pair/complete HTTP/1.1\r\nContent-"),
                            bytesRead("Length: 5\r\n\r"), bytesRead("\nhel"), bytesRead("lo")});
    ASSERT_TRUE(outcome.request);
    EXPECT_EQ(outcome.request->method, "POST");
    EXPECT_EQ(std::string(outcome.request->body.begin(), outcome.request->body.end()), "hello");
    // Five reads for five pieces: the loop stops as soon as the body is complete and does not ask
    // for more.
    EXPECT_EQ(outcome.connection->readCount, 5);
    // Even the last read asks for the full 65536 bytes although some are buffered already, so the
    // limit has to be enforced on the total and not through the size of a read.
    EXPECT_EQ(outcome.connection->lastMaximum, 65536u);
    EXPECT_TRUE(outcome.connection->written.empty());
}

TEST(LocalHttpExchangeTest, AnswersBadRequestsAndOversizedRequests) {
    // The request line has a method but no target. The head is complete, so this is a bad request
    // rather than one still waiting for bytes.
    auto invalid = runLoop({bytesRead("GET\r\n\r\n")});
    EXPECT_FALSE(invalid.request);
    EXPECT_EQ(invalid.connection->written,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
              "Connection: close\r\n\r\nBad Request");

    // The body promised 10 bytes, 4 came, then the peer stopped sending.
    auto truncated = runLoop({bytesRead("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd"), bytesRead("", true)});
    EXPECT_FALSE(truncated.request);
    EXPECT_EQ(truncated.connection->written, kTooLarge);

    // The announced length is 2 to the power of 64, one more than an unsigned 64-bit number holds.
    // Wrapped round it would be 0 and the request would seem complete; instead it is refused.
    auto huge = runLoop({bytesRead("POST /p HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nab", true)});
    EXPECT_EQ(huge.connection->written, kTooLarge);

    // Still incomplete at 65536 buffered bytes: refused without reading on.
    const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    // The first read brings 65535 bytes and the second one more, which makes exactly 65536 with
    // most of the 100000-byte body still to come. A third read would run past the script and fail
    // the test.
    auto oversized = runLoop({bytesRead(head + std::string(65536 - head.size() - 1, 'a')), bytesRead("b")});
    EXPECT_EQ(oversized.connection->readCount, 2);
    EXPECT_EQ(oversized.connection->written, kTooLarge);
}

// The limit is on the request, not on one read: however it is split, a
// request of 65536 bytes is served and a longer one is refused.
TEST(LocalHttpExchangeTest, LimitHoldsForRequestsSplitOverReads) {
    // Builds a request of exactly the given size by trying digit counts for Content-Length. For
    // 65536 the head has 34 bytes, the two line breaks 4 and the number 5, which leaves a body of
    // 65493 bytes.
    auto requestOfSize = [](std::size_t total) {
        const std::string head = "POST /p HTTP/1.1\r\nContent-Length: ";
        for (std::size_t digits = 1;; ++digits) {
            const std::size_t bodyBytes = total - head.size() - 4 - digits;
            if (std::to_string(bodyBytes).size() == digits) {
                return head + std::to_string(bodyBytes) + "\r\n\r\n" + std::string(bodyBytes, 'a');
            }
        }
    };
    struct Case {
        std::size_t bytes;
        std::size_t pieceBytes;
        bool served;
    };
    // The served cases differ only in how they are cut. The refused ones pass the limit at
    // different places: 65537 in pieces of 60000 goes over in the second read by one byte, while
    // 75 * 1024 in pieces of 16384 reaches 65536 after four reads and is still incomplete.
    for (const auto& [bytes, pieceBytes, served] :
         {Case{65536, 65536, true}, Case{65536, 16384, true}, Case{65536, 1000, true}, Case{65537, 60000, false},
          Case{70044, 60044, false}, Case{130 * 1024, 65536, false}, Case{75 * 1024, 16384, false}}) {
        SCOPED_TRACE(std::to_string(bytes) + " in pieces of " + std::to_string(pieceBytes));
        const auto request = requestOfSize(bytes);
        std::deque<ByteConnectionRead> reads;
        for (std::size_t offset = 0; offset < request.size(); offset += pieceBytes) {
            reads.push_back(bytesRead(request.substr(offset, pieceBytes)));
        }
        auto outcome = runLoop(std::move(reads));
        EXPECT_EQ(outcome.request.has_value(), served);
        // The handler in runLoop does not answer, so a served request leaves nothing written.
        EXPECT_EQ(outcome.connection->written, served ? "" : kTooLarge);
    }
}

TEST(LocalHttpExchangeTest, ReadErrorClosesWithoutAnswerAndGoneOwnerStopsTheLoop) {
    // The partial request is dropped: after a read error the connection is closed with no attempt
    // at an answer.
    auto failed = runLoop({bytesRead("GET / HT"), ByteConnectionRead{{}, false, true}});
    EXPECT_TRUE(failed.connection->closed);
    EXPECT_TRUE(failed.connection->written.empty());
    EXPECT_FALSE(failed.request);

    // The script holds a complete, valid request, so only the missing owner can keep the handler
    // from being called.
    auto connection = std::make_shared<ScriptedConnection>(std::deque{bytesRead("GET / HTTP/1.1\r\n\r\n")});
    bool handled = false;
    {
        auto owner = std::make_shared<int>(0);
        std::weak_ptr<const void> weakOwner = owner;
        // The owner is gone before the loop starts, which leaves the weak pointer expired.
        owner.reset();
        receiveLocalHttpRequest(connection, weakOwner, [&](auto, auto) { handled = true; });
    }
    EXPECT_FALSE(handled);
    EXPECT_TRUE(connection->written.empty());
}

// A real loopback TCP connection: request in pieces from a client socket, the
// loop on a serial queue's io_context, a CORS response back, then EOF.
TEST(LocalHttpExchangeTest, ServesOneRequestOverLoopbackTcp) {
    using boost::asio::ip::tcp;
    SerialTaskQueue queue("MacCompanionApp.LocalControlServer.Test");
    auto owner = std::make_shared<int>(0);
    std::promise<LocalHttpRequest> received;

    std::shared_ptr<tcp::acceptor> acceptor;
    // The acceptor is created and used on the queue, and the test thread goes through the queue
    // whenever it needs it.
    queue.sync([&] {
        acceptor = std::make_shared<tcp::acceptor>(queue.ioContext(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // The handler holds its own copy of the pointer, so the acceptor outlives the pending
        // accept.
        acceptor->async_accept([&, acceptor](const boost::system::error_code& error, tcp::socket socket) {
            ASSERT_FALSE(error);
            auto connection = std::make_shared<TcpByteConnection>(std::move(socket));
            receiveLocalHttpRequest(connection, owner, [&](LocalHttpRequest request, std::shared_ptr<ByteConnection> c) {
                received.set_value(request);
                const std::string body = R"({"available":true,"recordingActive":false})";
                sendLocalHttpResponse({200, "application/json", Bytes(body.begin(), body.end())},
                                      std::string("https://app.example"), c);
            });
        });
    });
    // The system chose the port, so it can be asked for only after the bind above.
    const auto port = queue.syncResult([&] { return acceptor->local_endpoint().port(); });

    boost::asio::io_context clientContext;
    tcp::socket client(clientContext);
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // The blank line comes in a second write after a pause, so the server has to wait for it. The
    // method is sent in lower case and is expected as GET below.
    for (const std::string piece : {"get /status HTTP/1.1\r\nOrigin: https://app.example\r\n", "\r\n"}) {
        boost::asio::write(client, boost::asio::buffer(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string response;
    boost::system::error_code error;
    boost::asio::read(client, boost::asio::dynamic_buffer(response), error);
    // End of stream shows that the server closed the connection in order after its answer.
    EXPECT_EQ(error, boost::asio::error::eof);

    auto future = received.get_future();
    // The wait is bounded, so a handler that was not called fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get().method, "GET");
    EXPECT_EQ(response,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 42\r\n"
              "Access-Control-Allow-Origin: https://app.example\r\nVary: Origin\r\n"
              "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nConnection: close\r\n\r\n"
              R"({"available":true,"recordingActive":false})");
    queue.sync([&] { acceptor->close(); });
}

// The same exchange over TLS: the client verifies the server's certificate,
// the server answers, sends close_notify and closes.
TEST(LocalHttpExchangeTest, ServesOneRequestOverLoopbackTls) {
    using boost::asio::ip::tcp;
    namespace ssl = boost::asio::ssl;
    kestova::testing::TestTlsIdentity identity;
    ASSERT_TRUE(identity.key);

    ssl::context serverContext(ssl::context::tls_server);
    // Checked, since a failed setup would otherwise surface later as a puzzling handshake error.
    ASSERT_EQ(SSL_CTX_use_certificate(serverContext.native_handle(), identity.certificate.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverContext.native_handle(), identity.key.get()), 1);

    SerialTaskQueue queue("MacCompanionApp.LocalControlServer.Test");
    auto owner = std::make_shared<int>(0);
    std::promise<void> closed;
    std::shared_ptr<tcp::acceptor> acceptor;
    queue.sync([&] {
        acceptor = std::make_shared<tcp::acceptor>(queue.ioContext(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor->async_accept([&, acceptor](const boost::system::error_code& error, tcp::socket socket) {
            ASSERT_FALSE(error);
            auto connection = std::make_shared<TlsByteConnection>(std::move(socket), serverContext);
            // Reading must wait for the handshake. The captured pointer keeps the connection alive
            // until then.
            connection->stream().async_handshake(ssl::stream_base::server, [&, connection](const boost::system::error_code& handshakeError) {
                ASSERT_FALSE(handshakeError) << handshakeError.message();
                receiveLocalHttpRequest(connection, owner, [&](LocalHttpRequest request, std::shared_ptr<ByteConnection> c) {
                    EXPECT_EQ(request.path, "/challenge");
                    // The nullopt stands for no allowed origin, so the answer carries no CORS
                    // headers, and the callback reports when the connection has closed.
                    c->asyncWriteAllThenClose(
                        serializeLocalHttpResponse(makeLocalHttpTextResponse(404, "Not Found"), std::nullopt),
                        [&] { closed.set_value(); });
                });
            });
        });
    });
    const auto port = queue.syncResult([&] { return acceptor->local_endpoint().port(); });

    ssl::context clientContext(ssl::context::tls_client);
    // Puts the server's own certificate into the client's trust store; with verify_peer the
    // handshake would otherwise fail.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.native_handle()), identity.certificate.get());
    clientContext.set_verify_mode(ssl::verify_peer);
    boost::asio::io_context clientIo;
    ssl::stream<tcp::socket> client(clientIo, clientContext);
    // Trust in the certificate is not enough: it must also name localhost, although the client
    // connects by address.
    client.set_verify_callback(ssl::host_name_verification("localhost"));
    client.lowest_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    client.handshake(ssl::stream_base::client);
    boost::asio::write(client, boost::asio::buffer(std::string("GET /challenge HTTP/1.1\r\n\r\n")));

    std::string response;
    boost::system::error_code error;
    boost::asio::read(client, boost::asio::dynamic_buffer(response), error);
    // Plain eof needs the server's close_notify; without it the read would report a truncated
    // stream.
    EXPECT_EQ(error, boost::asio::error::eof) << error.message();
    EXPECT_EQ(response,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Connection: close\r\n\r\nNot Found");
    // Sends the client's own close_notify. The result is not checked, as the server may already
    // have closed the socket.
    client.shutdown(error);

    auto done = closed.get_future();
    // Confirms that the close callback ran on the server side, which the client cannot see from
    // its own end.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queue.sync([&] { acceptor->close(); });
}

}  // namespace
}  // namespace kestova
