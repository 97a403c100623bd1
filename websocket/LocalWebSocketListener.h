#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Expected.h"
#include "websocket/CompanionConnection.h"

namespace boost::asio::ssl {
class context;
}

namespace kestova {

class LoopbackAcceptor;

// Accepts TCP clients on one local endpoint and hands each over as a
// WebSocket connection that is not started yet. Everything runs on the
// io_context's thread: listen(), close() and both callbacks.
class LocalWebSocketListener : public std::enable_shared_from_this<LocalWebSocketListener> {
public:
    LocalWebSocketListener(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
                           std::string expectedPath);

    // Binds and starts accepting; the bound port on success.
    Expected<std::uint16_t, std::string> listen(const boost::asio::ip::address& address, std::uint16_t port);
    void close();

    std::function<void(std::shared_ptr<CompanionConnection>)> onNewConnection;
    // The listener stopped accepting for good.
    std::function<void(const std::string& error)> onFailed;

private:
    std::shared_ptr<LoopbackAcceptor> acceptor_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::string expectedPath_;
};

}  // namespace kestova
