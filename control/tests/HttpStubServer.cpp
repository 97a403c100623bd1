/*
 * Runs a small HTTP server on the loopback address that records each request it reads and gives
 * the answer last set. Accepting, reading and writing run as a chain of asynchronous handlers on
 * the server's own queue, while tests set answers and fetch records from their own thread. The
 * mutex guards the answer and the records shared between the two sides.
 */
#include "control/tests/HttpStubServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kestova {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Binds to port 0, so the system picks a free port and several servers can run side by side.
struct HttpStubServer::Listener {
    explicit Listener(boost::asio::io_context& context)
        : acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
    tcp::acceptor acceptor;
};

namespace {

// What one connection needs from reading to writing. The asynchronous calls keep references to
// these members, so each handler holds a shared pointer until its step is over.
struct Exchange : std::enable_shared_from_this<Exchange> {
    explicit Exchange(tcp::socket accepted) : socket(std::move(accepted)) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
};

}  // namespace

HttpStubServer::HttpStubServer() {
    // Waits for the queue, so the port is known and the first accept is pending before url() can
    // be called.
    queue_.sync([this] {
        listener_ = std::make_shared<Listener>(queue_.ioContext());
        port_ = listener_->acceptor.local_endpoint().port();
        accept();
    });
}

HttpStubServer::~HttpStubServer() {
    queue_.sync([this] {
        boost::system::error_code ignored;
        // Ends the pending accept with an error, on which its handler returns without starting
        // another.
        listener_->acceptor.close(ignored);
    });
}

std::string HttpStubServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The answer stays in force for all later requests until it is replaced.
void HttpStubServer::respondWith(int statusCode, std::string body) {
    std::lock_guard lock(mutex_);
    statusCode_ = statusCode;
    body_ = std::move(body);
}

std::vector<HttpStubServer::RecordedRequest> HttpStubServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpStubServer::accept() {
    listener_->acceptor.async_accept([this, listener = listener_](const boost::system::error_code& error,
                                                                  tcp::socket socket) {
        if (error) return;
        auto exchange = std::make_shared<Exchange>(std::move(socket));
        http::async_read(exchange->socket, exchange->buffer, exchange->request,
                         [this, exchange](const boost::system::error_code& readError, std::size_t) {
                             if (readError) return;
                             RecordedRequest recorded;
                             recorded.method = std::string(exchange->request.method_string());
                             recorded.target = std::string(exchange->request.target());
                             for (const auto& field : exchange->request) {
                                 recorded.headers.emplace_back(std::string(field.name_string()),
                                                               std::string(field.value()));
                             }
                             recorded.body = exchange->request.body();
                             {
                                 // Recording the request and copying the answer happen under one
                                 // lock, and before the reply is sent: a client that has its
                                 // answer will find its request in requests().
                                 std::lock_guard lock(mutex_);
                                 requests_.push_back(std::move(recorded));
                                 exchange->response.result(static_cast<unsigned>(statusCode_));
                                 exchange->response.body() = body_;
                             }
                             exchange->response.version(11);
                             exchange->response.set(http::field::content_type, "application/json");
                             exchange->response.keep_alive(false);
                             // Derives Content-Length from the body, so it has to come after the
                             // body is set.
                             exchange->response.prepare_payload();
                             http::async_write(exchange->socket, exchange->response,
                                               [exchange](const boost::system::error_code&, std::size_t) {
                                                   boost::system::error_code ignored;
                                                   exchange->socket.shutdown(tcp::socket::shutdown_both, ignored);
                                               });
                         });
        // Waits for the next connection at once, without waiting for this exchange to finish.
        accept();
    });
}

}  // namespace kestova
