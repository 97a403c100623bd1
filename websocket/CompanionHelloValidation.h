#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "websocket/CompanionMessages.h"

namespace kestova {

// Decides whether a hello is served and with which frame size.
class CompanionHelloValidation {
public:
    static constexpr std::int64_t kMaximumBufferSize = 1 << 20;
    static constexpr float kMaximumGain = 4.0f;

    struct Accepted {
        std::int64_t targetFrameBytes;
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct LoopbackUnavailable {
        std::string code;
        std::string message;
        friend bool operator==(const LoopbackUnavailable&, const LoopbackUnavailable&) = default;
    };
    struct InvalidHello {
        std::string code;
        std::string message;
        friend bool operator==(const InvalidHello&, const InvalidHello&) = default;
    };
    struct UnexpectedType {
        friend bool operator==(const UnexpectedType&, const UnexpectedType&) = default;
    };
    struct UnsupportedFormat {
        friend bool operator==(const UnsupportedFormat&, const UnsupportedFormat&) = default;
    };
    using Result = std::variant<Accepted, LoopbackUnavailable, InvalidHello, UnexpectedType, UnsupportedFormat>;

    // Checks in order, the first failure decides: type, system audio, buffer
    // size, gains, format.
    static Result validate(const CompanionHello& hello, bool systemAudioAvailable);
};

}  // namespace kestova
