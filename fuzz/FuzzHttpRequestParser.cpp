// Arbitrary bytes through the local HTTP request parser, whole and split at
// every point the input names, checking that a complete request never grows
// incomplete again when more bytes arrive, and that the assembler the server
// reads with reaches the parser's verdict however the bytes are split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "control/LocalHttpParser.h"
#include "control/LocalHttpRequestAssembler.h"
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
    // In pieces whose sizes the first byte picks, the assembler's first
    // verdict other than "incomplete" is the parser's verdict on the bytes
    // so far; after the last piece, on the whole input.
    if (size > 0) {
        const std::size_t pieceBytes = 1 + data[0] % 7;
        LocalHttpRequestAssembler assembler;
        for (std::size_t offset = 0; offset < size; offset += pieceBytes) {
            const auto piece = input.subspan(offset, std::min(pieceBytes, size - offset));
            const auto result = assembler.append(piece);
            const bool last = offset + piece.size() == size;
            if (std::holds_alternative<LocalHttpIncomplete>(result) && !last) continue;
            if (!(result == parseLocalHttpRequest(input.first(offset + piece.size())))) __builtin_trap();
            break;
        }
    }
    return 0;
}
