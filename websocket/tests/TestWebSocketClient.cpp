#include "websocket/tests/TestWebSocketClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace kestova::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Runs an asynchronous operation to completion or until the limit; on the
// limit the socket is closed so the operation ends too. The operation takes
// a "done" callback with an error code.
template <class Operation>
bool TestWebSocketClient::run(Operation operation, std::chrono::milliseconds limit) {
    bool finished = false;
    beast::error_code result;
    operation([&](beast::error_code error) {
        finished = true;
        result = error;
    });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        io_.run_one_until(deadline);
    }
    if (!finished) {
        closeSocket();
        io_.restart();
        io_.run_for(std::chrono::seconds(2));
        lastError_ = {};
        return false;
    }
    lastError_ = result;
    return !result;
}

std::optional<std::string> TestWebSocketClient::connect(std::uint16_t port, const std::string& target,
                                                        std::shared_ptr<asio::ssl::context> tls) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (tls) {
        tls_ = std::make_unique<websocket::stream<asio::ssl::stream<beast::tcp_stream>>>(io_, *tls);
        SSL_set_tlsext_host_name(tls_->next_layer().native_handle(), "localhost");
        tls_->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    } else {
        plain_ = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    }
    auto& socket = tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
    if (!run([&](auto done) { socket.async_connect(endpoint, [done](beast::error_code error) { done(error); }); },
             std::chrono::seconds(5))) {
        return "connect: " + lastError_.message();
    }
    if (tls_) {
        if (!run([&](auto done) {
                tls_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                   [done](beast::error_code error) { done(error); });
            },
                 std::chrono::seconds(5))) {
            return "tls handshake: " + lastError_.message();
        }
        if (!run([&](auto done) {
                tls_->async_handshake("localhost", target, [done](beast::error_code error) { done(error); });
            },
                 std::chrono::seconds(5))) {
            return "websocket handshake: " + lastError_.message();
        }
        return std::nullopt;
    }
    if (!run([&](auto done) {
            plain_->async_handshake("localhost", target, [done](beast::error_code error) { done(error); });
        },
             std::chrono::seconds(5))) {
        return "websocket handshake: " + lastError_.message();
    }
    return std::nullopt;
}

bool TestWebSocketClient::sendText(const std::string& text) {
    return run(
        [&](auto done) {
            auto write = [&](auto& ws) {
                ws.text(true);
                ws.async_write(asio::buffer(text), [done](beast::error_code error, std::size_t) { done(error); });
            };
            tls_ ? write(*tls_) : write(*plain_);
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
            tls_ ? write(*tls_) : write(*plain_);
        },
        std::chrono::seconds(5));
}

bool TestWebSocketClient::ping() {
    return run(
        [&](auto done) {
            auto send = [&](auto& ws) { ws.async_ping({}, [done](beast::error_code error) { done(error); }); };
            tls_ ? send(*tls_) : send(*plain_);
        },
        std::chrono::seconds(5));
}

TestWebSocketClient::ReadResult TestWebSocketClient::read(std::chrono::milliseconds limit) {
    buffer_.clear();
    bool gotText = false;
    const bool ok = run(
        [&](auto done) {
            auto start = [&](auto& ws) {
                ws.async_read(buffer_, [&ws, &gotText, done](beast::error_code error, std::size_t) {
                    gotText = ws.got_text();
                    done(error);
                });
            };
            tls_ ? start(*tls_) : start(*plain_);
        },
        limit);
    if (ok) {
        Message message{gotText, beast::buffers_to_string(buffer_.data())};
        if (!message.text) receivedAudio += message.payload;
        return message;
    }
    if (lastError_) return Ended{lastError_.message()};
    return TimedOut{};
}

std::optional<std::string> TestWebSocketClient::readText(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        auto* message = std::get_if<Message>(&result);
        if (!message) return std::nullopt;
        if (message->text) return message->payload;
    }
    return std::nullopt;
}

bool TestWebSocketClient::close() {
    return run(
        [&](auto done) {
            auto start = [&](auto& ws) {
                ws.async_close(websocket::close_code::normal, [done](beast::error_code error) { done(error); });
            };
            tls_ ? start(*tls_) : start(*plain_);
        },
        std::chrono::seconds(5));
}

bool TestWebSocketClient::waitForEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (std::holds_alternative<Ended>(result)) return true;
        if (std::holds_alternative<TimedOut>(result)) return false;
    }
    return false;
}

void TestWebSocketClient::closeSocket() {
    beast::error_code ignored;
    auto& socket = tls_ ? beast::get_lowest_layer(*tls_).socket() : beast::get_lowest_layer(*plain_).socket();
    socket.close(ignored);
}

}  // namespace kestova::testing
