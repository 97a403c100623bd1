/*
 * Reads a connection through a chain of asynchronous reads until one request is complete, then
 * passes request and connection to a handler, or answers with an error and closes. The reads share
 * one assembler that collects the bytes. readMore starts its own successor from inside its
 * completion handler and moves its state along, so the pending read is what holds the callback and
 * the assembler. The sending functions all end in sendLocalHttpResponse, whose write also closes
 * the connection.
 */
#include "control/LocalHttpExchange.h"

#include <utility>
#include <variant>

#include "control/LocalHttpParser.h"
#include "control/LocalHttpRequestAssembler.h"
#include "control/LocalHttpResponseWriter.h"

namespace kestova {
namespace {

void readMore(std::shared_ptr<ByteConnection> connection, std::weak_ptr<const void> owner,
              LocalHttpRequestHandler onRequest, std::shared_ptr<LocalHttpRequestAssembler> assembler) {
    // The capture below moves connection away, so the call goes through a reference taken
    // beforehand; the handler then owns the connection while the read is pending.
    auto& connectionRef = *connection;
    connectionRef.asyncReadSome(
        kLocalHttpMaximumRequestBytes,
        [connection = std::move(connection), owner = std::move(owner), onRequest = std::move(onRequest),
         assembler = std::move(assembler)](ByteConnectionRead read) mutable {
            // owner is held weakly, so a waiting read does not prolong its life. This test comes
            // first because onRequest may rely on the owner.
            if (owner.expired()) return;
            if (read.failed) {
                connection->close();
                return;
            }
            // The bytes are appended before peerFinished is considered, since the last read can be
            // the one that completes the request.
            const auto result = assembler->append(read.bytes);
            // The limit holds for the whole request, however many reads it took.
            const bool withinLimit = assembler->announcedRequestBytes().value_or(0) <= kLocalHttpMaximumRequestBytes;
            // With 65535 bytes buffered another read is allowed, with 65536 it is not. Each read
            // asks for the full limit again whatever is already buffered, so a request can be
            // complete and still too long; withinLimit covers that case.
            const bool mayGrow = !read.peerFinished && assembler->bufferedBytes() < kLocalHttpMaximumRequestBytes;
            if (std::holds_alternative<LocalHttpInvalid>(result)) {
                sendLocalHttpResponse(makeLocalHttpTextResponse(400, "Bad Request"), std::nullopt, connection);
            } else if (std::holds_alternative<LocalHttpRequest>(result) && withinLimit) {
                onRequest(std::get<LocalHttpRequest>(result), std::move(connection));
            } else if (std::holds_alternative<LocalHttpIncomplete>(result) && mayGrow) {
                // Passing on the same assembler keeps the bytes received so far.
                readMore(std::move(connection), std::move(owner), std::move(onRequest), std::move(assembler));
            } else {
                sendLocalHttpResponse(makeLocalHttpTextResponse(413, "Request Too Large"), std::nullopt, connection);
            }
        });
}

}  // namespace

void receiveLocalHttpRequest(std::shared_ptr<ByteConnection> connection, std::weak_ptr<const void> owner,
                             LocalHttpRequestHandler onRequest) {
    readMore(std::move(connection), std::move(owner), std::move(onRequest),
             std::make_shared<LocalHttpRequestAssembler>());
}

void sendLocalHttpResponse(const LocalHttpResponse& response, const std::optional<std::string>& allowedOrigin,
                           const std::shared_ptr<ByteConnection>& connection) {
    // The handler keeps the connection alive until it is closed.
    connection->asyncWriteAllThenClose(serializeLocalHttpResponse(response, allowedOrigin), [connection] {});
}

// The origin is passed on so that a page on an allowed origin can read the error; without CORS
// lines the browser withholds it from the script.
void sendLocalHttpJsonError(int statusCode, std::string_view message,
                            const std::optional<std::string>& allowedOrigin,
                            const std::shared_ptr<ByteConnection>& connection) {
    sendLocalHttpResponse(makeLocalHttpJsonErrorResponse(statusCode, message), allowedOrigin, connection);
}

void sendLocalHttpForbidden(const std::shared_ptr<ByteConnection>& connection) {
    sendLocalHttpResponse(makeLocalHttpTextResponse(403, "Forbidden"), std::nullopt, connection);
}

}  // namespace kestova
