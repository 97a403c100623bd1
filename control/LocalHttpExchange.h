#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/ByteConnection.h"
#include "control/LocalHttpRequest.h"

namespace kestova {

using LocalHttpRequestHandler =
    std::function<void(LocalHttpRequest request, std::shared_ptr<ByteConnection> connection)>;

// The reading loop of one connection: reads until the buffered bytes form a
// request, then hands it to onRequest. Bytes that can never form a request are
// answered 400; a request still incomplete when the peer stops sending or
// once 65536 bytes are buffered, or one longer than 65536 bytes in all, is
// answered 413. The work is linear in the bytes received. A read error closes the
// connection without an answer. Once owner is gone, a completing read does
// nothing.
void receiveLocalHttpRequest(std::shared_ptr<ByteConnection> connection, std::weak_ptr<const void> owner,
                             LocalHttpRequestHandler onRequest);

// Writes one response and closes the connection after it. allowedOrigin is
// echoed with the CORS lines; the caller has verified it.
void sendLocalHttpResponse(const LocalHttpResponse& response, const std::optional<std::string>& allowedOrigin,
                           const std::shared_ptr<ByteConnection>& connection);

void sendLocalHttpJsonError(int statusCode, std::string_view message,
                            const std::optional<std::string>& allowedOrigin,
                            const std::shared_ptr<ByteConnection>& connection);

// 403 "Forbidden" as plain text, without CORS lines.
void sendLocalHttpForbidden(const std::shared_ptr<ByteConnection>& connection);

}  // namespace kestova
