#include "control/LocalHttpExchange.h"

#include <utility>
#include <variant>

#include "control/LocalHttpParser.h"
#include "control/LocalHttpResponseWriter.h"

namespace kestova {
namespace {

void readMore(std::shared_ptr<ByteConnection> connection, std::weak_ptr<const void> owner,
              LocalHttpRequestHandler onRequest, std::shared_ptr<Bytes> buffer) {
    auto& connectionRef = *connection;
    connectionRef.asyncReadSome(
        kLocalHttpMaximumRequestBytes,
        [connection = std::move(connection), owner = std::move(owner), onRequest = std::move(onRequest),
         buffer = std::move(buffer)](ByteConnectionRead read) mutable {
            if (owner.expired()) return;
            if (read.failed) {
                connection->close();
                return;
            }
            buffer->insert(buffer->end(), read.bytes.begin(), read.bytes.end());

            auto result = parseLocalHttpRequest(*buffer);
            if (auto* request = std::get_if<LocalHttpRequest>(&result)) {
                onRequest(std::move(*request), std::move(connection));
            } else if (std::holds_alternative<LocalHttpInvalid>(result)) {
                sendLocalHttpResponse(makeLocalHttpTextResponse(400, "Bad Request"), std::nullopt, connection);
            } else if (!read.peerFinished && buffer->size() < kLocalHttpMaximumRequestBytes) {
                readMore(std::move(connection), std::move(owner), std::move(onRequest), std::move(buffer));
            } else {
                sendLocalHttpResponse(makeLocalHttpTextResponse(413, "Request Too Large"), std::nullopt, connection);
            }
        });
}

}  // namespace

void receiveLocalHttpRequest(std::shared_ptr<ByteConnection> connection, std::weak_ptr<const void> owner,
                             LocalHttpRequestHandler onRequest) {
    readMore(std::move(connection), std::move(owner), std::move(onRequest), std::make_shared<Bytes>());
}

void sendLocalHttpResponse(const LocalHttpResponse& response, const std::optional<std::string>& allowedOrigin,
                           const std::shared_ptr<ByteConnection>& connection) {
    // The handler keeps the connection alive until it is closed.
    connection->asyncWriteAllThenClose(serializeLocalHttpResponse(response, allowedOrigin), [connection] {});
}

void sendLocalHttpJsonError(int statusCode, std::string_view message,
                            const std::optional<std::string>& allowedOrigin,
                            const std::shared_ptr<ByteConnection>& connection) {
    sendLocalHttpResponse(makeLocalHttpJsonErrorResponse(statusCode, message), allowedOrigin, connection);
}

void sendLocalHttpForbidden(const std::shared_ptr<ByteConnection>& connection) {
    sendLocalHttpResponse(makeLocalHttpTextResponse(403, "Forbidden"), std::nullopt, connection);
}

}  // namespace kestova
