/*
 * Turns WebSocket opcodes and connection states into short words for text output, with a failed
 * state also carrying its error.
 */
#include "websocket/CompanionConnection.h"

namespace kestova {

std::string_view describe(WebSocketOpcode opcode) {
    switch (opcode) {
        case WebSocketOpcode::continuation: return "continuation";
        case WebSocketOpcode::text: return "text";
        case WebSocketOpcode::binary: return "binary";
        case WebSocketOpcode::close: return "close";
        case WebSocketOpcode::ping: return "ping";
        case WebSocketOpcode::pong: return "pong";
    }
    // Reached just for a value outside the enumerators; with no default case, compilers that check
    // enum switches can warn when a new opcode lacks its name.
    return "unknown";
}

std::string CompanionConnectionState::description() const {
    switch (kind) {
        case Kind::setup: return "setup";
        case Kind::preparing: return "preparing";
        case Kind::ready: return "ready";
        case Kind::waiting: return "waiting";
        case Kind::failed: return "failed(" + error + ")";
        case Kind::cancelled: return "cancelled";
    }
    return "unknown";
}

}  // namespace kestova
