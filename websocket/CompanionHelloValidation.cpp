/*
 * Judges a decoded hello in a chain of early returns, ending in either a reason to refuse it or
 * the frame size in bytes that the server uses for framing.
 */
#include "websocket/CompanionHelloValidation.h"

#include <cmath>

namespace kestova {

namespace {

bool isValidGain(float gain) {
    return std::isfinite(gain) && gain >= 0.0f && gain <= CompanionHelloValidation::kMaximumGain;
}

}  // namespace

CompanionHelloValidation::Result CompanionHelloValidation::validate(const CompanionHello& hello,
                                                                    bool systemAudioAvailable) {
    if (hello.type != "hello") return UnexpectedType{};
    if (!systemAudioAvailable) {
        auto error = CompanionError::loopbackUnavailable();
        return LoopbackUnavailable{error.code, error.message};
    }
    if (hello.bufferSize < 1 || hello.bufferSize > kMaximumBufferSize) {
        auto error = CompanionError::bufferSizeOutOfRange();
        return InvalidHello{error.code, error.message};
    }
    if (!isValidGain(hello.micGain) || !isValidGain(hello.loopbackGain)) {
        auto error = CompanionError::gainsOutOfRange();
        return InvalidHello{error.code, error.message};
    }
    if (hello.sampleRate != 16000 || hello.channels != 1 || hello.bitsPerSample != 16) return UnsupportedFormat{};
    // A 16-bit mono sample takes two bytes, so 32768 samples become 65536 bytes. The bound of 1 <<
    // 20 checked above limits the result to 2097152, so it cannot overflow.
    return Accepted{hello.bufferSize * 2};
}

}  // namespace kestova
