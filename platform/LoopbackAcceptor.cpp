/*
 * Runs a TCP listener as a chain of asynchronous accepts. Once the socket is bound, each accepted
 * client goes to onAccepted before the next accept starts; a passing error takes a detour through
 * the retry timer, and any other error closes the listener and ends in onFailed. Pending handlers
 * hold a shared pointer to the object, so a shared_ptr must own it before it listens, and dropping
 * that owner does not stop the chain: close() does.
 */
#include "platform/LoopbackAcceptor.h"

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <string>

#include "core/Log.h"

namespace kestova {

namespace asio = boost::asio;

namespace {

// EMFILE is no_descriptors here; ENFILE, the system-wide limit, has no asio name and is compared
// by number.
bool isTransient(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error == asio::error::would_block || error == asio::error::try_again ||
           error == asio::error::connection_reset || error.value() == ENFILE;
}

// A passing error is retried after a pause that doubles while the error
// lasts: running out of descriptors lasts until some connection ends.
constexpr auto kFirstAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kLongestAcceptRetryDelay = std::chrono::milliseconds(1600);

}  // namespace

LoopbackAcceptor::LoopbackAcceptor(asio::io_context& io, std::string transientErrorLogPrefix)
    : acceptor_(io),
      retryTimer_(io),
      transientErrorLogPrefix_(std::move(transientErrorLogPrefix)),
      retryDelay_(kFirstAcceptRetryDelay) {}

Expected<std::uint16_t, LoopbackListenError> LoopbackAcceptor::listen(const asio::ip::address& address,
                                                                      std::uint16_t port) {
    const asio::ip::tcp::endpoint endpoint(address, port);
    boost::system::error_code error;
    // Close-on-exec from the start (asio's own open() leaves the socket
    // inheritable): no program started by whatever execs without closing
    // descriptors may keep our port.
    const int descriptor = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (descriptor < 0) {
        error.assign(errno, boost::system::system_category());
    } else {
        acceptor_.assign(endpoint.protocol(), descriptor, error);
        // A failed assign does not take the descriptor over; after a successful one the acceptor
        // closes it.
        if (error) ::close(descriptor);
    }
    // Must precede bind: lets a restarted server take its port again while old connections linger
    // in TIME_WAIT.
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error && address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return Unexpected{LoopbackListenError{error.message(), error == asio::error::address_in_use,
                                              error.value() == EADDRNOTAVAIL ||
                                                  error == asio::error::address_family_not_supported}};
    }
    // Read back from the socket because for port 0 the kernel chooses the number.
    const auto bound = acceptor_.local_endpoint(error).port();
    acceptNext();
    return bound;
}

void LoopbackAcceptor::close() {
    boost::system::error_code ignored;
    // Both are needed: the chain may be waiting in the timer or in an accept.
    retryTimer_.cancel();
    acceptor_.close(ignored);
}

void LoopbackAcceptor::acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](const boost::system::error_code& error,
                                                       asio::ip::tcp::socket socket) {
        // A completion queued before close() arrives without operation_aborted, hence the second
        // test; its socket closes when the handler returns.
        if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (!error) {
            if (self->failedAttempts_ > 0) {
                logLine(self->transientErrorLogPrefix_ + self->lastTransientError_ + " (" +
                        std::to_string(self->failedAttempts_) + " attempts failed; accepting again)");
                self->failedAttempts_ = 0;
                self->retryDelay_ = kFirstAcceptRetryDelay;
            }
            // Small answers and frames go out at once instead of waiting for
            // the peer's delayed acknowledgement.
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            // asio accepts without close-on-exec.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            // If the callback calls close(), the accept started next fails and the is_open test
            // above ends the chain quietly.
            if (self->onAccepted) self->onAccepted(std::move(socket));
            self->acceptNext();
            return;
        }
        if (isTransient(error)) {
            // One line when the trouble starts and one when it is over, not
            // one per attempt.
            if (self->failedAttempts_++ == 0) {
                self->lastTransientError_ = error.message();
                logLine(self->transientErrorLogPrefix_ + self->lastTransientError_);
            }
            self->retryTimer_.expires_after(self->retryDelay_);
            // The timer already has the old value, so the pauses run 100, 200, 400, 800, then 1600
            // ms until an accept succeeds.
            self->retryDelay_ = std::min(self->retryDelay_ * 2, std::chrono::milliseconds(kLongestAcceptRetryDelay));
            self->retryTimer_.async_wait([self](const boost::system::error_code& waitError) {
                // A wait that expired just before close() still reports success, so the acceptor
                // is tested too.
                if (!waitError && self->acceptor_.is_open()) self->acceptNext();
            });
            return;
        }
        // Closed first, so onFailed finds the port already released.
        self->close();
        if (self->onFailed) self->onFailed(error.message());
    });
}

}  // namespace kestova
