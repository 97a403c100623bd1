/*
 * Runs a blocking WebSocket client on top of Beast's asynchronous calls. Each operation passes
 * through run(), which drives the client's own io_context on the caller's thread until the
 * completion callback fires or the time is up. connect() has to come first, because it creates the
 * one stream, plain or TLS, that the other operations pick from. The last error kept in the shared
 * state is how read() tells an ended connection from a timeout.
 */
#include "websocket/tests/TestWebSocketClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kestova::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// connect() fills either plain or tls, and the rest of the code tests tls to choose. io is
// declared first so that it is destroyed last, after the streams that refer to it.
struct TestWebSocketClient::Streams {
    asio::io_context io;
    std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> plain;
    std::unique_ptr<websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>> tls;
    beast::flat_buffer buffer;
    beast::error_code lastError;
};

TestWebSocketClient::TestWebSocketClient() : streams_(std::make_unique<Streams>()) {}

// Defined here because unique_ptr needs the complete Streams type to delete it.
TestWebSocketClient::~TestWebSocketClient() = default;

// Runs an asynchronous operation to completion or until the limit; on the
// limit the socket is closed so the operation ends too. The operation takes
// a "done" callback with an error code.
template <class Operation>
bool TestWebSocketClient::run(Operation operation, std::chrono::milliseconds limit) {
    // The callback writes to these two locals by reference, so it has to run before this function
    // returns.
    bool finished = false;
    beast::error_code result;
    operation([&](beast::error_code error) {
        finished = true;
        result = error;
    });
    // An io_context that ran out of work stays stopped; without the restart, run_one_until would
    // return at once and the operation would make no progress.
    streams_->io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One operation may take several handlers, such as the reads and writes of a handshake, so the
    // loop goes on until the final callback sets finished.
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        streams_->io.run_one_until(deadline);
    }
    if (!finished) {
        // Closing the socket makes the pending operation complete with an error; the further run
        // lets that callback arrive while its locals still exist.
        closeSocket();
        streams_->io.restart();
        streams_->io.run_for(std::chrono::seconds(2));
        // An empty error together with a false result means timeout. The abort error caused by our
        // own close must not be left here, or read() would report it as Ended.
        streams_->lastError = {};
        return false;
    }
    streams_->lastError = result;
    return !result;
}

std::optional<std::string> TestWebSocketClient::connect(std::uint16_t port, const std::string& target,
                                                        std::shared_ptr<asio::ssl::context> tls) {
    // The steps build on each other: TCP connect, then the TLS handshake if a context was given,
    // then the WebSocket upgrade. Each has its own limit of five seconds, and the first failure
    // ends the sequence.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (tls) {
        streams_->tls =
            std::make_unique<websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>>(streams_->io, *tls);
        // The connection is made to an IP address, so the host name for SNI and for the
        // certificate check has to be given separately, before the handshake uses it.
        SSL_set_tlsext_host_name(streams_->tls->next_layer().native_handle(), "localhost");
        streams_->tls->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    } else {
        streams_->plain = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(streams_->io);
    }
    // Both stream types end in the same TCP socket type, so one reference serves either case.
    auto& socket = streams_->tls ? beast::get_lowest_layer(*streams_->tls) : beast::get_lowest_layer(*streams_->plain);
    if (!run([&](auto done) { socket.async_connect(endpoint, [done](beast::error_code error) { done(error); }); },
             std::chrono::seconds(5))) {
        return "connect: " + streams_->lastError.message();
    }
    if (streams_->tls) {
        if (!run([&](auto done) {
                streams_->tls->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                   [done](beast::error_code error) { done(error); });
            },
                 std::chrono::seconds(5))) {
            return "tls handshake: " + streams_->lastError.message();
        }
        if (!run([&](auto done) {
                streams_->tls->async_handshake("localhost", target, [done](beast::error_code error) { done(error); });
            },
                 std::chrono::seconds(5))) {
            return "websocket handshake: " + streams_->lastError.message();
        }
        return std::nullopt;
    }
    if (!run([&](auto done) {
            streams_->plain->async_handshake("localhost", target, [done](beast::error_code error) { done(error); });
        },
             std::chrono::seconds(5))) {
        return "websocket handshake: " + streams_->lastError.message();
    }
    return std::nullopt;
}

// The buffer only refers to the caller's string; that works because run() waits for the write to
// complete. The generic lambda is needed because the two streams have different types.
bool TestWebSocketClient::sendText(const std::string& text) {
    return run(
        [&](auto done) {
            auto write = [&](auto& ws) {
                // The stream keeps this setting between messages, so a text sent after
                // sendBinary() would go out as binary without it.
                ws.text(true);
                ws.async_write(asio::buffer(text), [done](beast::error_code error, std::size_t) { done(error); });
            };
            streams_->tls ? write(*streams_->tls) : write(*streams_->plain);
        },
        std::chrono::seconds(5));
}

bool TestWebSocketClient::sendBinary(const std::string& bytes) {
    return run(
        [&](auto done) {
            auto write = [&](auto& ws) {
                ws.binary(true);
                ws.async_write(asio::buffer(bytes), [done](beast::error_code error, std::size_t) { done(error); });
            };
            streams_->tls ? write(*streams_->tls) : write(*streams_->plain);
        },
        std::chrono::seconds(5));
}

// True means the ping was written, not that a pong came back; Beast handles incoming pongs during
// a read.
bool TestWebSocketClient::ping() {
    return run(
        [&](auto done) {
            auto send = [&](auto& ws) { ws.async_ping({}, [done](beast::error_code error) { done(error); }); };
            streams_->tls ? send(*streams_->tls) : send(*streams_->plain);
        },
        std::chrono::seconds(5));
}

TestWebSocketClient::ReadResult TestWebSocketClient::read(std::chrono::milliseconds limit) {
    // async_read appends to the buffer, so the previous message would otherwise lead this payload.
    streams_->buffer.clear();
    bool gotText = false;
    const bool ok = run(
        [&](auto done) {
            auto start = [&](auto& ws) {
                ws.async_read(streams_->buffer, [&ws, &gotText, done](beast::error_code error, std::size_t) {
                    gotText = ws.got_text();
                    done(error);
                });
            };
            streams_->tls ? start(*streams_->tls) : start(*streams_->plain);
        },
        limit);
    if (ok) {
        Message message{gotText, beast::buffers_to_string(streams_->buffer.data())};
        // Collected here rather than in the callers, so frames skipped by readText() and
        // waitForEnd() count too.
        if (!message.text) receivedAudio += message.payload;
        return message;
    }
    if (streams_->lastError) return Ended{streams_->lastError.message()};
    return TimedOut{};
}

std::optional<std::string> TestWebSocketClient::readText(std::chrono::milliseconds limit) {
    // One deadline covers all the reads, so a steady flow of binary frames cannot stretch the
    // wait. An ended connection and a timeout both give nullopt.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        auto* message = std::get_if<Message>(&result);
        if (!message) return std::nullopt;
        if (message->text) return message->payload;
    }
    return std::nullopt;
}

// Beast discards messages that arrive during the close handshake, so they do not reach
// receivedAudio.
bool TestWebSocketClient::close() {
    return run(
        [&](auto done) {
            auto start = [&](auto& ws) {
                ws.async_close(websocket::close_code::normal, [done](beast::error_code error) { done(error); });
            };
            streams_->tls ? start(*streams_->tls) : start(*streams_->plain);
        },
        std::chrono::seconds(5));
}

// Messages read on the way are dropped, apart from the binary payloads that read() collects. When
// a read times out, the client's own socket is closed as well.
bool TestWebSocketClient::waitForEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (std::holds_alternative<Ended>(result)) return true;
        if (std::holds_alternative<TimedOut>(result)) return false;
    }
    return false;
}

// Needs a stream made by connect(). It closes the TCP layer directly, without a close frame, and
// an error here changes nothing for the caller.
void TestWebSocketClient::closeSocket() {
    beast::error_code ignored;
    auto& socket = streams_->tls ? beast::get_lowest_layer(*streams_->tls) : beast::get_lowest_layer(*streams_->plain);
    socket.close(ignored);
}

}  // namespace kestova::testing
