/*
 * Turns sockets from a loopback acceptor into WebSocket connections carrying the TLS context and
 * expected path, and forwards the acceptor's failures to the owner's callback.
 */
#include "websocket/LocalWebSocketListener.h"

#include "platform/LoopbackAcceptor.h"
#include "websocket/BeastWebSocketConnection.h"

namespace kestova {

namespace asio = boost::asio;

LocalWebSocketListener::LocalWebSocketListener(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                                               std::string expectedPath)
    : acceptor_(std::make_shared<LoopbackAcceptor>(io, "MacCompanionApp: websocket accept failed: ")),
      tls_(std::move(tls)),
      expectedPath_(std::move(expectedPath)) {}

Expected<std::uint16_t, std::string> LocalWebSocketListener::listen(const asio::ip::address& address,
                                                                    std::uint16_t port) {
    // The acceptor held here stores both handlers, so a shared pointer in them would form a cycle.
    // A shared_ptr must already own the listener, or lock() yields null and events are dropped.
    std::weak_ptr<LocalWebSocketListener> weak = weak_from_this();
    acceptor_->onAccepted = [weak](asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        // With no receiver, the socket is destroyed on return, which closes the client.
        if (self && self->onNewConnection) {
            self->onNewConnection(makeBeastWebSocketConnection(std::move(socket), self->tls_, self->expectedPath_));
        }
    };
    acceptor_->onFailed = [weak](const std::string& error) {
        auto self = weak.lock();
        if (self && self->onFailed) self->onFailed(error);
    };
    return acceptor_->listen(address, port);
}

void LocalWebSocketListener::close() {
    acceptor_->close();
}

}  // namespace kestova
