#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace boost::asio::ssl {
class context;
}

namespace kestova::testing {

// A WebSocket client for the wire tests, plain or TLS, with every operation
// bounded in time (each runs the client's own io_context for at most the
// given time). Boost.Beast stays inside its source file, so a test that uses
// the client does not compile Beast again.
class TestWebSocketClient {
public:
    TestWebSocketClient();
    ~TestWebSocketClient();
    TestWebSocketClient(const TestWebSocketClient&) = delete;
    TestWebSocketClient& operator=(const TestWebSocketClient&) = delete;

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
    struct Streams;
    template <class Operation>
    bool run(Operation operation, std::chrono::milliseconds limit);
    void closeSocket();

    std::unique_ptr<Streams> streams_;
};

}  // namespace kestova::testing
