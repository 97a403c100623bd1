// Feeds arbitrary bytes to the decoders of the client's first two WebSocket
// messages (auth and hello) and validates every hello that decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "websocket/CompanionHelloValidation.h"
#include "websocket/CompanionMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto auth = kestova::decodeAuthRequest(bytes);
    if (auth) {
        // A decoded ticket is handed on as is; touching it must be safe.
        volatile std::size_t length = auth->wsTicket.size();
        (void)length;
    }

    auto hello = kestova::decodeHello(bytes);
    if (hello) {
        for (bool systemAudioAvailable : {false, true}) {
            auto result = kestova::CompanionHelloValidation::validate(*hello, systemAudioAvailable);
            if (auto* accepted = std::get_if<kestova::CompanionHelloValidation::Accepted>(&result)) {
                if (accepted->targetFrameBytes <= 0) __builtin_trap();
            }
        }
    }
    return 0;
}
