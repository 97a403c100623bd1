#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestova {

enum class WebSocketOpcode { continuation, text, binary, close, ping, pong };

std::string_view describe(WebSocketOpcode opcode);

// One message as the WebSocket layer hands it over. A message without an
// opcode carries no WebSocket metadata; one without content and without an
// opcode that is complete means the peer ended the stream.
struct CompanionReceivedMessage {
    std::optional<std::string> error;
    std::optional<WebSocketOpcode> opcode;
    std::optional<std::string> content;
    bool isComplete = true;
};

struct CompanionConnectionState {
    enum class Kind { setup, preparing, ready, waiting, failed, cancelled };
    Kind kind = Kind::setup;
    std::string error;  // for failed

    // "ready", "failed(<error>)", ...
    std::string description() const;
};

// One accepted client of the audio WebSocket. Every handler runs on the
// server's queue, and the server calls every method there.
//
// Sends on one connection complete in the order they were made. After
// cancel() no receive handler or send completion runs any more; the state
// handler then hears `cancelled` once, in a later task.
class CompanionConnection {
public:
    using ReceiveHandler = std::function<void(CompanionReceivedMessage)>;
    using SendCompletion = std::function<void(std::optional<std::string> error)>;
    using StateHandler = std::function<void(const CompanionConnectionState&)>;

    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

    virtual ~CompanionConnection() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start() = 0;
    // One receive at a time. A message longer than maximumBytes is handed
    // over cut to maximumBytes + 1 bytes, so the caller sees that it is too
    // long without the rest being buffered.
    virtual void receiveMessage(std::size_t maximumBytes, ReceiveHandler handler) = 0;
    // Sends one complete text or binary message.
    virtual void send(WebSocketOpcode opcode, std::string payload, SendCompletion completion) = 0;
    virtual void cancel() = 0;
};

}  // namespace kestova
