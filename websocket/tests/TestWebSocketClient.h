#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kestova::testing {

// A WebSocket client for the wire tests, plain or TLS, with every operation
// bounded in time (each runs the client's own io_context for at most the
// given time).
class TestWebSocketClient {
public:
    struct Message {
        bool text = false;
        std::string payload;
    };
    // What a read produced: a message, the connection's end (with the error
    // text), or nothing within the time.
    struct Ended {
        std::string reason;
    };
    struct TimedOut {};
    using ReadResult = std::variant<Message, Ended, TimedOut>;

    // Connects to 127.0.0.1:port and upgrades with the target; the error text on failure.
    std::optional<std::string> connect(std::uint16_t port, const std::string& target,
                                       std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

    bool sendText(const std::string& text);
    bool sendBinary(const std::string& bytes);
    bool ping();
    // A read that runs out of time closes the connection.
    ReadResult read(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads until a text message arrives (binary frames in between are kept).
    std::optional<std::string> readText(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Sends a close frame and waits for the close handshake to finish.
    bool close();
    // Reads until the server ends the connection; true when it did in time.
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::string receivedAudio;  // binary payloads in order, as read

private:
    template <class Operation>
    bool run(Operation operation, std::chrono::milliseconds limit);
    void closeSocket();

    boost::asio::io_context io_;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> plain_;
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>> tls_;
    boost::beast::flat_buffer buffer_;
    boost::beast::error_code lastError_;
};

}  // namespace kestova::testing
