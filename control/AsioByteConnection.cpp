/*
 * Runs one server-side connection over a plain TCP socket or a TLS stream: handshake, reads, one
 * final write, then close. Handlers capture a shared pointer to the connection, which keeps it
 * alive until the pending operation has completed. For TLS, session tickets can be held back from
 * the handshake and queued just before the final write. Closing then sends a TLS shutdown bounded
 * by a timer, while aborting closes the socket directly.
 */
#include "control/AsioByteConnection.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

namespace kestova {

// Both streams are instantiated below, so the TLS-only parts sit behind
// `if constexpr`.
template <class Stream>
void AsioByteConnection<Stream>::sendSessionTicketsWithFirstWrite() {
    // Must run before the handshake, since a ticket count of zero is what stops OpenSSL from
    // sending tickets there. Call it once: a second call would read back the zero and lose the
    // saved count.
    if constexpr (IsAsioSslStream<Stream>::value) {
        SSL* ssl = stream_.native_handle();
        deferredSessionTickets_ = static_cast<int>(SSL_get_num_tickets(ssl));
        SSL_set_num_tickets(ssl, 0);
    }
}

template <class Stream>
void AsioByteConnection<Stream>::asyncServerHandshake(std::function<void(const boost::system::error_code&)> done) {
    if constexpr (IsAsioSslStream<Stream>::value) {
        // Waits until the socket is readable without consuming anything, so the client's first
        // bytes are still there for the handshake.
        stream_.lowest_layer().async_wait(
            boost::asio::socket_base::wait_read,
            [self = this->shared_from_this(), done = std::move(done)](const boost::system::error_code& error) mutable {
                if (error) {
                    done(error);
                    return;
                }
                self->yieldThenHandshake(kYieldsBeforeFirstFlight, std::move(done));
            });
    } else {
        // Without TLS, done runs inside this call, before it returns.
        done({});
    }
}

template <class Stream>
void AsioByteConnection<Stream>::yieldThenHandshake(int yields,
                                                    std::function<void(const boost::system::error_code&)> done) {
    if constexpr (IsAsioSslStream<Stream>::value) {
        // Closed meanwhile (aborted): ends as a handshake cut short would.
        if (!stream_.lowest_layer().is_open()) {
            done(boost::asio::error::operation_aborted);
            return;
        }
        // Each post goes to the back of the executor's queue, so handlers already waiting there
        // get their turn first. With yields at 2 the function is entered three times, and the
        // handshake starts on the third.
        if (yields > 0) {
            boost::asio::post(stream_.get_executor(),
                              [self = this->shared_from_this(), yields, done = std::move(done)]() mutable {
                                  self->yieldThenHandshake(yields - 1, std::move(done));
                              });
            return;
        }
        stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                [self = this->shared_from_this(), done = std::move(done)](
                                    const boost::system::error_code& error) { done(error); });
    } else {
        done({});
    }
}

template <class Stream>
void AsioByteConnection<Stream>::asyncReadSome(std::size_t maximumBytes,
                                               std::function<void(ByteConnectionRead)> onRead) {
    // The read fills this member, so it must not be resized or reused until the handler has run;
    // that permits one outstanding read at a time.
    readBuffer_.resize(std::min(maximumBytes, kReadChunkBytes));
    stream_.async_read_some(
        boost::asio::buffer(readBuffer_),
        [self = this->shared_from_this(), onRead = std::move(onRead)](const boost::system::error_code& error,
                                                                     std::size_t count) {
            ByteConnectionRead read;
            // Bytes are copied out before the error is looked at, so data that arrived together
            // with an end or a failure still reaches the caller.
            read.bytes.assign(self->readBuffer_.begin(), self->readBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
            if (error) {
                if (isEndOfStream(error)) {
                    read.peerFinished = true;
                } else {
                    read.failed = true;
                }
            }
            onRead(std::move(read));
        });
}

template <class Stream>
void AsioByteConnection<Stream>::asyncWriteAllThenClose(Bytes bytes, std::function<void()> onClosed) {
    // Must come before the write, so that the tickets travel with it.
    queueDeferredSessionTickets();
    // The write refers to this memory without copying it. The handler's share keeps it alive until
    // the write ends, and the connection is then closed whether or not the write succeeded.
    auto data = std::make_shared<Bytes>(std::move(bytes));
    boost::asio::async_write(stream_, boost::asio::buffer(*data),
                             [self = this->shared_from_this(), data, onClosed = std::move(onClosed)](
                                 const boost::system::error_code&, std::size_t) mutable {
                                 self->closeThen(std::move(onClosed));
                             });
}

template <class Stream>
void AsioByteConnection<Stream>::close() {
    closeThen([] {});
}

template <class Stream>
void AsioByteConnection<Stream>::abort() {
    // Sends no TLS shutdown. Operations still pending on the socket complete with an error, and
    // their handlers still run.
    closeSocket();
}

template <class Stream>
bool AsioByteConnection<Stream>::isEndOfStream(const boost::system::error_code& error) {
    // Browsers often close TLS without close_notify; the request read so
    // far is judged the same way as after a clean end.
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

template <class Stream>
void AsioByteConnection<Stream>::queueDeferredSessionTickets() {
    if constexpr (IsAsioSslStream<Stream>::value) {
        SSL* ssl = stream_.native_handle();
        // Taking the count and zeroing it in one step ensures the tickets are queued at most once.
        int tickets = std::exchange(deferredSessionTickets_, 0);
        if (tickets == 0 || SSL_version(ssl) != TLS1_3_VERSION || !SSL_is_init_finished(ssl)) return;
        // With a saved count of 2, a full handshake gets two tickets and a resumed session gets
        // one to replace the ticket it used.
        if (SSL_session_reused(ssl)) tickets = 1;
        for (int i = 0; i < tickets; ++i) SSL_new_session_ticket(ssl);
    }
}

template <class Stream>
void AsioByteConnection<Stream>::closeSocket() {
    // The overloads taking an error code do not throw, so closing a socket that is already closed
    // or disconnected is harmless. This matters because the timer and the shutdown handler may
    // both get here.
    boost::system::error_code ignored;
    auto& socket = stream_.lowest_layer();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

template <class Stream>
void AsioByteConnection<Stream>::closeThen(std::function<void()> onClosed) {
    if constexpr (IsAsioSslStream<Stream>::value) {
        auto timer = std::make_shared<boost::asio::steady_timer>(stream_.get_executor(), kTlsShutdownTimeout);
        // On timeout this only closes the socket, which makes the pending shutdown complete with
        // an error. onClosed is therefore called from the shutdown handler alone, and once. A
        // cancelled timer arrives with an error set and does nothing.
        timer->async_wait([self = this->shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->closeSocket();
        });
        // Send our close_notify and close, without waiting for the client's:
        // the answer is complete (its length is in its header), and a client
        // that never answers would hold the socket until the timeout.
        SSL* ssl = stream_.native_handle();
        // Marking the client's close_notify as received lets the shutdown finish once ours is
        // sent. The OR keeps the flags that are already set.
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
        stream_.async_shutdown(
            [self = this->shared_from_this(), timer, onClosed = std::move(onClosed)](const boost::system::error_code&) {
                timer->cancel();
                self->closeSocket();
                onClosed();
            });
    } else {
        closeSocket();
        onClosed();
    }
}

// The member definitions live in this source file, so a further stream type needs its own
// instantiation here or its users will not link.
template class AsioByteConnection<boost::asio::ip::tcp::socket>;
template class AsioByteConnection<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace kestova
