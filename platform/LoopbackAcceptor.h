#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Expected.h"

namespace kestova {

// Why listen() failed: the printable error, and the two causes a server
// tells apart (the port held by another process; an address this machine
// does not have, as ::1 where IPv6 is off).
struct LoopbackListenError {
    std::string message;
    bool addressInUse = false;
    bool addressUnavailable = false;
};

// Accepts TCP clients on one local endpoint for a server: binds and listens,
// keeps accepting through passing errors (a client gave up, descriptors ran
// out for a moment) after a pause that grows while the error lasts, logging
// the trouble once when it starts and once when it is over, and reports any
// other error as the end of the listener. The listening socket and every
// accepted one are close-on-exec. Everything runs on the io_context's
// thread.
class LoopbackAcceptor : public std::enable_shared_from_this<LoopbackAcceptor> {
public:
    // transientErrorLogPrefix starts the line logged for a passing error.
    LoopbackAcceptor(boost::asio::io_context& io, std::string transientErrorLogPrefix);

    // Binds and starts accepting (an IPv6 address for IPv6 only); the bound
    // port, or why not.
    Expected<std::uint16_t, LoopbackListenError> listen(const boost::asio::ip::address& address, std::uint16_t port);
    void close();

    std::function<void(boost::asio::ip::tcp::socket)> onAccepted;
    // The listener stopped accepting for good.
    std::function<void(const std::string& error)> onFailed;

private:
    void acceptNext();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retryTimer_;
    std::string transientErrorLogPrefix_;
    std::chrono::milliseconds retryDelay_;
    int failedAttempts_ = 0;
    std::string lastTransientError_;
};

}  // namespace kestova
