#pragma once

#include <map>
#include <string>
#include <variant>

#include "core/Base64.h"

namespace kestova {

// One request of the local control API, read whole.
struct LocalHttpRequest {
    // Upper-cased first word of the request line.
    std::string method;
    // Second word of the request line as sent, query string included.
    std::string path;
    // Names trimmed and lower-cased, values trimmed; the last repeat wins.
    std::map<std::string, std::string> headers;
    // Exactly Content-Length bytes; empty without a positive Content-Length.
    Bytes body;

    friend bool operator==(const LocalHttpRequest&, const LocalHttpRequest&) = default;
};

struct LocalHttpIncomplete {
    friend bool operator==(const LocalHttpIncomplete&, const LocalHttpIncomplete&) = default;
};
struct LocalHttpInvalid {
    friend bool operator==(const LocalHttpInvalid&, const LocalHttpInvalid&) = default;
};

// A request, more bytes needed, or bytes that can never form a request.
using LocalHttpParseResult = std::variant<LocalHttpRequest, LocalHttpIncomplete, LocalHttpInvalid>;

struct LocalHttpResponse {
    int statusCode = 200;
    std::string contentType;
    Bytes body;
};

inline constexpr const char* kLocalHttpJsonContentType = "application/json";
inline constexpr const char* kLocalHttpTextContentType = "text/plain; charset=utf-8";

}  // namespace kestova
