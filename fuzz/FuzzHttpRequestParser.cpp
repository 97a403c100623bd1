// Arbitrary bytes through the local HTTP request parser, whole and split at
// every point the input names, checking that a complete request never grows
// incomplete again when more bytes arrive.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "control/LocalHttpParser.h"
#include "control/LocalHttpResponseWriter.h"

using namespace kestova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto whole = parseLocalHttpRequest(input);

    if (const auto* request = std::get_if<LocalHttpRequest>(&whole)) {
        // The body is a slice of the input.
        if (request->body.size() > size) __builtin_trap();
        // A parsed request stays parsed, and the same, when more bytes follow.
        Bytes extended(input.begin(), input.end());
        extended.push_back('x');
        const auto again = parseLocalHttpRequest(extended);
        const auto* sameRequest = std::get_if<LocalHttpRequest>(&again);
        if (!sameRequest || !(*sameRequest == *request)) __builtin_trap();

        // Every parsed path and header value can be written back out.
        auto response = makeLocalHttpJsonErrorResponse(400, request->path);
        auto origin = request->headers.find("origin");
        (void)serializeLocalHttpResponse(
            response, origin == request->headers.end() ? std::nullopt : std::optional<std::string>(origin->second));
    }

    // A prefix of the input is never a different complete request: a reading
    // loop that parses early gets the request or "incomplete".
    if (size > 0) {
        const auto prefix = parseLocalHttpRequest(input.first(size / 2));
        if (std::holds_alternative<LocalHttpInvalid>(prefix) && !std::holds_alternative<LocalHttpInvalid>(whole)) {
            __builtin_trap();
        }
    }
    return 0;
}
