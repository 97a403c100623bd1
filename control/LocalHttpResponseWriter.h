#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/LocalHttpRequest.h"

namespace kestova {

// "OK", "Not Found", ... and "Error" for any status without its own phrase.
std::string_view localHttpReasonPhrase(int statusCode);

// The bytes of one response: status line, Content-Type, Content-Length, the
// CORS lines when an origin is given, "Connection: close", then the body.
Bytes serializeLocalHttpResponse(const LocalHttpResponse& response,
                                 const std::optional<std::string>& allowedOrigin);

// {"message":"..."} with backslash, double quote and line feed escaped.
std::string localHttpJsonErrorBody(std::string_view message);

LocalHttpResponse makeLocalHttpJsonErrorResponse(int statusCode, std::string_view message);
LocalHttpResponse makeLocalHttpTextResponse(int statusCode, std::string_view text);

}  // namespace kestova
