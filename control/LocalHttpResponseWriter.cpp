/*
 * Builds the bytes of an HTTP/1.1 response as one buffer, headers as text and then the body as is,
 * together with helpers that fill a response with a JSON error or plain text. The helpers only
 * prepare a LocalHttpResponse; serializing it is a separate step, where the status phrase is
 * looked up and Content-Length is taken from the body's real size.
 */
#include "control/LocalHttpResponseWriter.h"

namespace kestova {

std::string_view localHttpReasonPhrase(int statusCode) {
    switch (statusCode) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
    }
}

Bytes serializeLocalHttpResponse(const LocalHttpResponse& response,
                                 const std::optional<std::string>& allowedOrigin) {
    std::string head;
    head += "HTTP/1.1 " + std::to_string(response.statusCode) + " ";
    head += localHttpReasonPhrase(response.statusCode);
    // Each header line starts with its own line break, so optional lines can be added in between
    // and the last one supplies the blank line before the body.
    head += "\r\nContent-Type: " + response.contentType;
    head += "\r\nContent-Length: " + std::to_string(response.body.size());
    if (allowedOrigin) {
        head += "\r\nAccess-Control-Allow-Origin: " + *allowedOrigin;
        head += "\r\nVary: Origin";
        head += "\r\nAccess-Control-Allow-Headers: Authorization, Content-Type";
        head += "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS";
    }
    head += "\r\nConnection: close\r\n\r\n";

    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), response.body.begin(), response.body.end());
    return bytes;
}

std::string localHttpJsonErrorBody(std::string_view message) {
    std::string escaped;
    escaped.reserve(message.size());
    for (char character : message) {
        switch (character) {
        // Escapes character by character, so a"b becomes a\"b, and a backslash already in the text
        // is doubled rather than read as an escape.
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += character;
        }
    }
    return "{\"message\":\"" + escaped + "\"}";
}

LocalHttpResponse makeLocalHttpJsonErrorResponse(int statusCode, std::string_view message) {
    const auto body = localHttpJsonErrorBody(message);
    return {statusCode, kLocalHttpJsonContentType, Bytes(body.begin(), body.end())};
}

LocalHttpResponse makeLocalHttpTextResponse(int statusCode, std::string_view text) {
    return {statusCode, kLocalHttpTextContentType, Bytes(text.begin(), text.end())};
}

}  // namespace kestova
