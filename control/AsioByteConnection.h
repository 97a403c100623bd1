#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "control/ByteConnection.h"

namespace kestova {

template <class Stream>
struct IsAsioSslStream : std::false_type {};
template <class Next>
struct IsAsioSslStream<boost::asio::ssl::stream<Next>> : std::true_type {};

// A ByteConnection over a Boost.Asio TCP socket or TLS stream. Its handlers
// run on the stream's executor, which the server binds to its queue's
// io_context. A TLS stream must have finished its handshake before the first
// read.
template <class Stream>
class AsioByteConnection final : public ByteConnection,
                                 public std::enable_shared_from_this<AsioByteConnection<Stream>> {
public:
    // A TLS close waits this long for the peer's close_notify.
    static constexpr std::chrono::seconds kTlsShutdownTimeout{2};
    // The most one read takes in; a small buffer keeps an idle connection cheap.
    static constexpr std::size_t kReadChunkBytes = 16 * 1024;

    template <class... Arguments>
    explicit AsioByteConnection(Arguments&&... arguments) : stream_(std::forward<Arguments>(arguments)...) {}

    Stream& stream() { return stream_; }

    // TLS only, before the handshake. A TLS 1.3 server sends its session
    // tickets (so the client's next connection can resume) right after the
    // handshake, in a packet of their own; with one request per connection
    // they can as well wait for the answer and go out in the same write.
    // As many as OpenSSL would send: the context's number, one on a resumption.
    void sendSessionTicketsWithFirstWrite() {
        SSL* ssl = stream_.native_handle();
        deferredSessionTickets_ = static_cast<int>(SSL_get_num_tickets(ssl));
        SSL_set_num_tickets(ssl, 0);
    }

    void asyncReadSome(std::size_t maximumBytes, std::function<void(ByteConnectionRead)> onRead) override {
        readBuffer_.resize(std::min(maximumBytes, kReadChunkBytes));
        stream_.async_read_some(
            boost::asio::buffer(readBuffer_),
            [self = this->shared_from_this(), onRead = std::move(onRead)](const boost::system::error_code& error,
                                                                         std::size_t count) {
                ByteConnectionRead read;
                read.bytes.assign(self->readBuffer_.begin(),
                                  self->readBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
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

    void asyncWriteAllThenClose(Bytes bytes, std::function<void()> onClosed) override {
        if constexpr (IsAsioSslStream<Stream>::value) queueDeferredSessionTickets();
        auto data = std::make_shared<Bytes>(std::move(bytes));
        boost::asio::async_write(stream_, boost::asio::buffer(*data),
                                 [self = this->shared_from_this(), data, onClosed = std::move(onClosed)](
                                     const boost::system::error_code&, std::size_t) mutable {
                                     self->closeThen(std::move(onClosed));
                                 });
    }

    void close() override {
        closeThen([] {});
    }

    // Closes the socket at once, without a TLS goodbye; whatever is pending
    // completes with an error.
    void abort() { closeSocket(); }

private:
    static bool isEndOfStream(const boost::system::error_code& error) {
        // Browsers often close TLS without close_notify; the request read so
        // far is judged the same way as after a clean end.
        return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
    }

    void queueDeferredSessionTickets() {
        SSL* ssl = stream_.native_handle();
        int tickets = std::exchange(deferredSessionTickets_, 0);
        if (tickets == 0 || SSL_version(ssl) != TLS1_3_VERSION || !SSL_is_init_finished(ssl)) return;
        if (SSL_session_reused(ssl)) tickets = 1;
        for (int i = 0; i < tickets; ++i) SSL_new_session_ticket(ssl);
    }

    void closeSocket() {
        boost::system::error_code ignored;
        auto& socket = stream_.lowest_layer();
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void closeThen(std::function<void()> onClosed) {
        if constexpr (IsAsioSslStream<Stream>::value) {
            auto timer = std::make_shared<boost::asio::steady_timer>(stream_.get_executor(), kTlsShutdownTimeout);
            timer->async_wait([self = this->shared_from_this()](const boost::system::error_code& error) {
                if (!error) self->closeSocket();
            });
            // Send our close_notify and close, without waiting for the
            // client's: the answer is complete (its length is in its header),
            // and a client that never answers would hold the socket until
            // the timeout.
            SSL* ssl = stream_.native_handle();
            SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
            stream_.async_shutdown([self = this->shared_from_this(), timer,
                                    onClosed = std::move(onClosed)](const boost::system::error_code&) {
                timer->cancel();
                self->closeSocket();
                onClosed();
            });
        } else {
            closeSocket();
            onClosed();
        }
    }

    Stream stream_;
    Bytes readBuffer_;
    int deferredSessionTickets_ = 0;
};

using TcpByteConnection = AsioByteConnection<boost::asio::ip::tcp::socket>;
using TlsByteConnection = AsioByteConnection<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace kestova
