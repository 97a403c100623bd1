#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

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
//
// Only the two streams below exist. Their members are compiled once, in
// AsioByteConnection.cpp; users see declarations only, so the TLS stream's
// asynchronous operations are not compiled again in every user.
template <class Stream>
class AsioByteConnection final : public ByteConnection,
                                 public std::enable_shared_from_this<AsioByteConnection<Stream>> {
public:
    // Queue turns a client's first flight waits for work already due.
    static constexpr int kYieldsBeforeFirstFlight = 2;
    // A TLS close waits this long for the peer's close_notify.
    static constexpr std::chrono::seconds kTlsShutdownTimeout{2};
    // The most one read takes in; a small buffer keeps an idle connection cheap.
    static constexpr std::size_t kReadChunkBytes = 16 * 1024;

    template <class... Arguments>
    explicit AsioByteConnection(Arguments&&... arguments) : stream_(std::forward<Arguments>(arguments)...) {}

    Stream& stream() { return stream_; }

    // TLS, before the handshake (nothing for plain TCP). A TLS 1.3 server
    // sends its session tickets (so the client's next connection can resume)
    // right after the handshake, in a packet of their own; with one request
    // per connection they can as well wait for the answer and go out in the
    // same write. As many as OpenSSL would send: the context's number, one on
    // a resumption.
    void sendSessionTicketsWithFirstWrite();

    // The server's side of the TLS handshake; done runs on the stream's
    // executor. Plain TCP has none: done runs at once, without an error.
    //
    // Once the client's first flight is there, the handshake lets the work
    // already due on the executor go first (kYieldsBeforeFirstFlight turns
    // of the queue, so a reactor pass too). Answering a first flight is
    // nearly all of a handshake's cost (the key exchange); the other steps
    // of an exchange are short. Finishing those first sends their clients
    // on to their own part (their next connection's key exchange) while
    // this one computes, instead of both sides waiting on each other.
    void asyncServerHandshake(std::function<void(const boost::system::error_code&)> done);

    void asyncReadSome(std::size_t maximumBytes, std::function<void(ByteConnectionRead)> onRead) override;
    void asyncWriteAllThenClose(Bytes bytes, std::function<void()> onClosed) override;
    void close() override;

    // Closes the socket at once, without a TLS goodbye; whatever is pending
    // completes with an error.
    void abort();

private:
    static bool isEndOfStream(const boost::system::error_code& error);
    void yieldThenHandshake(int yields, std::function<void(const boost::system::error_code&)> done);
    void queueDeferredSessionTickets();
    void closeSocket();
    void closeThen(std::function<void()> onClosed);

    Stream stream_;
    Bytes readBuffer_;
    int deferredSessionTickets_ = 0;
};

using TcpByteConnection = AsioByteConnection<boost::asio::ip::tcp::socket>;
using TlsByteConnection = AsioByteConnection<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

extern template class AsioByteConnection<boost::asio::ip::tcp::socket>;
extern template class AsioByteConnection<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace kestova
