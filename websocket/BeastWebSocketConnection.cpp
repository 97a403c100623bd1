/*
 * Runs the server side of one WebSocket connection as a chain of asynchronous steps: an optional
 * TLS handshake, reading the HTTP upgrade, checking its path and accepting it. Once open, one
 * pending receive at a time is filled by partial reads, while sends wait in a queue that has a
 * single write in flight. The connection ends through cancel() or fail(), each of which sets a
 * flag that makes handlers still to come do nothing more than clean up. No lock guards the state,
 * so calls must be made on the executor that runs the handlers.
 */
#include "websocket/BeastWebSocketConnection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <optional>

#include "core/Log.h"

namespace kestova {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// The WebSocket stream's own timeouts and the close timer bound every wait,
// so the streams are the bare socket (beast::tcp_stream's timers would go
// unused, and it nearly doubles what this file costs to compile).
using PlainStream = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// How long a close handshake may take before the socket is simply closed
// (a client that stopped reading never answers it).
constexpr auto kCloseGracePeriod = std::chrono::seconds(3);
// Bytes asked from the stream per read when a message has no size limit.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// An upgrade request carries no body.
constexpr std::uint64_t kUpgradeBodyLimit = 1024;
// The largest message a client may send; a larger one fails the connection.
// Clients send small JSON, so this only bounds what one connection can hold.
constexpr std::size_t kMaximumMessageBytes = 1024 * 1024;

// Handlers of socket operations hold a shared pointer to the connection, so it lives until they
// have run. It must be owned by a shared_ptr before start() is called.
template <class NextLayer>
class BeastWebSocketConnection final : public CompanionConnection,
                                       public std::enable_shared_from_this<BeastWebSocketConnection<NextLayer>> {
public:
    // Decided at compile time, because a plain socket has no async_handshake to compile against.
    static constexpr bool kTls = std::is_same_v<NextLayer, TlsStream>;

    // Members are initialized in the order they are declared, so tls_ is filled before ws_ is
    // built from it. The parameter tls is already moved from by then, which is why makeStream()
    // gets the member.
    BeastWebSocketConnection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                             std::string expectedPath)
        : tls_(std::move(tls)),
          ws_(makeStream(std::move(socket), tls_)),
          closeTimer_(ws_.get_executor()),
          expectedPath_(std::move(expectedPath)) {}

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }

    void start() override {
        report({CompanionConnectionState::Kind::preparing, {}});
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                             [self = this->shared_from_this()](const beast::error_code& error) {
                                                 if (self->finished()) return;
                                                 if (error) return self->fail(error);
                                                 self->readUpgrade();
                                             });
        } else {
            readUpgrade();
        }
    }

    // Only one receive may be outstanding, so ask again from the handler or after it. Before the
    // upgrade is accepted the request is just stored, and acceptUpgrade() starts the read.
    void receiveMessage(std::size_t maximumBytes, ReceiveHandler handler) override {
        if (finished()) return;
        pendingReceive_ = PendingReceive{maximumBytes, std::move(handler)};
        if (open_) startRead();
    }

    // After cancel() or a failure the payload is dropped and the completion is not called, so
    // callers must not wait for it.
    void send(WebSocketOpcode opcode, std::string payload, SendCompletion completion) override {
        if (finished()) return;
        if (!open_) {
            // Posted, so that the caller's completion does not run inside its own call to send().
            asio::post(ws_.get_executor(), [self = this->shared_from_this(), completion = std::move(completion)] {
                if (!self->finished() && completion) completion("the WebSocket handshake has not completed");
            });
            return;
        }
        outbox_.push_back(Outgoing{opcode == WebSocketOpcode::text, std::move(payload), std::move(completion)});
        if (!writing_) writeNext();
    }

    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        pendingReceive_.reset();
        // A failure was already reported as the final state, so the owner hears of failed or
        // cancelled, not both.
        if (!failed_) report({CompanionConnectionState::Kind::cancelled, {}});
        // The write in flight stays at the front until its handler runs.
        outbox_.erase(writing_ ? std::next(outbox_.begin()) : outbox_.begin(), outbox_.end());
        // The timer holds the connection weakly, so it does not keep it alive. closeSocket()
        // cancels it, and the handler then gets an error and does nothing.
        closeTimer_.expires_after(kCloseGracePeriod);
        closeTimer_.async_wait([weak = this->weak_from_this()](const beast::error_code& error) {
            if (auto self = weak.lock(); self && !error) self->closeSocket();
        });
        // Without an open WebSocket there is no close handshake to make. With a write in flight
        // nothing is done here: onWrite() starts the close once that message is out.
        if (!open_ || !ws_.is_open()) {
            closeSocket();
        } else if (!writing_) {
            startClose();
        }
    }

private:
    struct PendingReceive {
        std::size_t maximumBytes;
        ReceiveHandler handler;
    };
    struct Outgoing {
        bool text;
        std::string payload;
        SendCompletion completion;
    };

    static websocket::stream<NextLayer> makeStream(asio::ip::tcp::socket socket,
                                                   const std::shared_ptr<asio::ssl::context>& tls) {
        if constexpr (kTls) {
            return websocket::stream<NextLayer>(std::move(socket), *tls);
        } else {
            return websocket::stream<NextLayer>(std::move(socket));
        }
    }

    bool finished() const { return cancelled_ || failed_; }

    // Posted, so the state handler runs after the method that reports has returned and may call
    // back into the connection.
    void report(CompanionConnectionState state) {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), state = std::move(state)] {
            if (self->stateHandler_) self->stateHandler_(state);
        });
    }

    void readUpgrade() {
        // A parser serves one message, so a new one is made. The request is read apart from the
        // WebSocket stream so that its path can be checked before anything is accepted.
        upgrade_.emplace();
        upgrade_->body_limit(kUpgradeBodyLimit);
        http::async_read(ws_.next_layer(), upgradeBuffer_, *upgrade_,
                         [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
                             if (self->finished()) return;
                             if (error) return self->fail(error);
                             self->acceptUpgrade();
                         });
    }

    void acceptUpgrade() {
        const auto& request = upgrade_->get();
        std::string_view target(request.target().data(), request.target().size());
        // The query is left out of the comparison: for "/ws?x=1" find() gives 3 and "/ws" remains.
        // Without a '?' it gives npos and the whole target is compared.
        if (target.substr(0, target.find('?')) != expectedPath_) {
            logLine("MacCompanionApp: rejected websocket connection for unexpected path");
            cancel();
            return;
        }
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kCloseGracePeriod;
        // A silent client is not closed by the stream; limits on waiting for a message are left to
        // the owner.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        // Each message goes out as one frame instead of being split to fit the write buffer.
        ws_.auto_fragment(false);
        ws_.read_message_max(kMaximumMessageBytes);
        ws_.async_accept(request, [self = this->shared_from_this()](const beast::error_code& error) {
            if (self->finished()) return;
            if (error) return self->fail(error);
            // Set before the stored receive is started, and from here on send() queues messages
            // instead of refusing them.
            self->open_ = true;
            self->upgrade_.reset();
            self->report({CompanionConnectionState::Kind::ready, {}});
            if (self->pendingReceive_) self->startRead();
        });
    }

    void startRead() {
        readBuffer_.clear();
        readSome();
    }

    void readSome() {
        // Asks for one byte more than may still come, which is enough to notice a message that is
        // too long. With a maximum of 100 and 60 bytes read, the limit is 41; at exactly 100 it is
        // 1, never 0, which Beast would take as leave to choose a size itself. onRead() stops
        // above the maximum, so the subtraction cannot wrap.
        const std::size_t limit = pendingReceive_->maximumBytes == kUnlimited
                                      ? kReadChunkBytes
                                      : pendingReceive_->maximumBytes + 1 - readBuffer_.size();
        ws_.async_read_some(readBuffer_, limit,
                            [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
                                self->onRead(error);
                            });
    }

    void onRead(const beast::error_code& error) {
        if (finished() || !pendingReceive_) return;
        if (error == websocket::error::closed) {
            deliver({std::nullopt, WebSocketOpcode::close, std::nullopt, true});
            return peerEnded();
        }
        // The peer went away without a close frame, or without ending TLS properly. The receiver
        // gets an empty message and no error.
        if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
            deliver({});
            return peerEnded();
        }
        if (error) {
            // The receiver hears of the error first. If it cancels in its handler, fail() finds
            // the connection finished and the reported state is cancelled.
            deliver({error.message(), std::nullopt, std::nullopt, true});
            return fail(error);
        }
        // A message over the maximum is handed over cut off, one byte too long and marked
        // incomplete, so the receiver can see the excess by its size.
        const bool tooLong = pendingReceive_->maximumBytes != kUnlimited &&
                             readBuffer_.size() > pendingReceive_->maximumBytes;
        if (!ws_.is_message_done() && !tooLong) return readSome();
        deliver({std::nullopt, ws_.got_text() ? WebSocketOpcode::text : WebSocketOpcode::binary,
                 beast::buffers_to_string(readBuffer_.data()), ws_.is_message_done()});
    }

    void deliver(CompanionReceivedMessage message) {
        // The handler may ask for the next message at once. The old request and the buffer are
        // therefore cleared before the call; clearing them afterwards would wipe out the new
        // request.
        auto handler = std::move(pendingReceive_->handler);
        pendingReceive_.reset();
        readBuffer_.clear();
        if (handler) handler(std::move(message));
    }

    // The peer closed the stream; nothing more can be read, so the
    // connection ends unless its owner ended it already.
    void peerEnded() {
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
            if (!self->finished()) self->cancel();
        });
    }

    void writeNext() {
        writing_ = true;
        // The write does not copy the payload, so this element must stay at the front until
        // onWrite(). Adding to the back of a deque leaves it where it is.
        auto& next = outbox_.front();
        ws_.text(next.text);
        ws_.async_write(asio::buffer(next.payload),
                        [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
                            self->onWrite(error);
                        });
    }

    void onWrite(const beast::error_code& error) {
        // Cleared first, because a completion called below may send and so start the next write
        // itself.
        writing_ = false;
        if (cancelled_) {
            outbox_.clear();
            if (ws_.is_open()) {
                startClose();
            } else {
                closeSocket();
            }
            return;
        }
        if (failed_) {
            outbox_.clear();
            return;
        }
        auto sent = std::move(outbox_.front());
        outbox_.pop_front();
        if (error) {
            // Fails before the completion runs, so anything the completion tries to send is
            // dropped. Messages queued behind this one are discarded without their completions
            // being called.
            fail(error);
            if (sent.completion) sent.completion(error.message());
            return;
        }
        if (sent.completion) sent.completion(std::nullopt);
        // The completion may have cancelled the connection or started a write by sending; checking
        // again keeps two writes from overlapping.
        if (!finished() && !writing_ && !outbox_.empty()) writeNext();
    }

    void startClose() {
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](const beast::error_code&) { self->closeSocket(); });
    }

    // May run more than once, for instance from the timer and then from the close handler, so
    // errors are ignored. Closing makes outstanding operations end with an error, which their
    // handlers pass over because the connection is finished by then.
    void closeSocket() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        closeTimer_.cancel();
    }

    void fail(const beast::error_code& error) {
        if (finished()) return;
        failed_ = true;
        pendingReceive_.reset();
        // A write in flight still reads from the front payload; onWrite() clears the queue in that
        // case.
        if (!writing_) outbox_.clear();
        closeSocket();
        report({CompanionConnectionState::Kind::failed, error.message()});
    }

    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<NextLayer> ws_;
    asio::steady_timer closeTimer_;
    std::string expectedPath_;
    StateHandler stateHandler_;
    beast::flat_buffer upgradeBuffer_;
    std::optional<http::request_parser<http::string_body>> upgrade_;
    beast::flat_buffer readBuffer_;
    std::optional<PendingReceive> pendingReceive_;
    std::deque<Outgoing> outbox_;
    bool writing_ = false;
    // Stays true once the upgrade is accepted, even after the connection ends, so cancel() also
    // asks the stream itself.
    bool open_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
};

}  // namespace

std::shared_ptr<CompanionConnection> makeBeastWebSocketConnection(asio::ip::tcp::socket socket,
                                                                  std::shared_ptr<asio::ssl::context> tls,
                                                                  std::string expectedPath) {
    // A null context selects plain TCP, so the TLS version can rely on having one to dereference.
    if (tls) {
        return std::make_shared<BeastWebSocketConnection<TlsStream>>(std::move(socket), std::move(tls),
                                                                     std::move(expectedPath));
    }
    return std::make_shared<BeastWebSocketConnection<PlainStream>>(std::move(socket), nullptr,
                                                                   std::move(expectedPath));
}

}  // namespace kestova
