#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "websocket/CompanionConnection.h"

namespace boost::asio::ssl {
class context;
}

namespace kestova {

// A CompanionConnection over a Boost.Beast WebSocket stream on an accepted
// socket: TLS when a context is given, plain TCP otherwise. start() runs the
// TLS handshake and the HTTP upgrade; an upgrade whose target path differs
// from expectedPath is rejected. Handlers run on the socket's executor, which
// is the server's queue.
std::shared_ptr<CompanionConnection> makeBeastWebSocketConnection(boost::asio::ip::tcp::socket socket,
                                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                                  std::string expectedPath);

}  // namespace kestova
