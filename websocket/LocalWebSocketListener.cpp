#include "websocket/LocalWebSocketListener.h"

#include <boost/asio/error.hpp>
#include <chrono>

#include "core/Log.h"
#include "websocket/BeastWebSocketConnection.h"

namespace kestova {

namespace asio = boost::asio;

namespace {

// Accept errors that pass (a client gave up, descriptors ran out for a
// moment); the listener keeps going after a short pause.
bool isTransient(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error == asio::error::would_block || error == asio::error::try_again ||
           error == asio::error::connection_reset || error.value() == ENFILE;
}

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace

LocalWebSocketListener::LocalWebSocketListener(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                                               std::string expectedPath)
    : acceptor_(io), retryTimer_(io), tls_(std::move(tls)), expectedPath_(std::move(expectedPath)) {}

Expected<std::uint16_t, std::string> LocalWebSocketListener::listen(const asio::ip::address& address,
                                                                    std::uint16_t port) {
    const asio::ip::tcp::endpoint endpoint(address, port);
    boost::system::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return Unexpected{error.message()};
    }
    const auto bound = acceptor_.local_endpoint(error).port();
    acceptNext();
    return bound;
}

void LocalWebSocketListener::close() {
    boost::system::error_code ignored;
    retryTimer_.cancel();
    acceptor_.close(ignored);
}

void LocalWebSocketListener::acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error,
                                                       asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (!error) {
            if (self->onNewConnection) {
                self->onNewConnection(makeBeastWebSocketConnection(std::move(socket), self->tls_, self->expectedPath_));
            }
            self->acceptNext();
            return;
        }
        if (isTransient(error)) {
            logLine("MacCompanionApp: websocket accept failed: " + error.message());
            self->retryTimer_.expires_after(kAcceptRetryDelay);
            self->retryTimer_.async_wait([self](const boost::system::error_code& waitError) {
                if (!waitError && self->acceptor_.is_open()) self->acceptNext();
            });
            return;
        }
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        if (self->onFailed) self->onFailed(error.message());
    });
}

}  // namespace kestova
