/*
 * Builds the platform's errors from libpulse codes. The message overload and the timeout go
 * through the one-argument pulseError, so accessDenied follows the code alone, whatever the text
 * says.
 */
#include "platform/audio/PulseAudioError.h"

#include <pulse/pulseaudio.h>

namespace kestova {

AudioPlatformError pulseError(int code) {
    if (code == PA_OK) code = PA_ERR_UNKNOWN;
    // Null for a code libpulse does not know, and a std::string must not be built from null.
    const char* text = pa_strerror(code);
    return AudioPlatformError{code, text ? text : "unknown error", code == PA_ERR_ACCESS};
}

AudioPlatformError pulseError(int code, std::string message) {
    auto error = pulseError(code);
    error.message = std::move(message);
    return error;
}

int contextErrorCode(pa_context* context) {
    int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
    return code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code;
}

AudioPlatformError pulseTimeoutError(std::string_view what, std::chrono::milliseconds limit) {
    return pulseError(PA_ERR_TIMEOUT,
                      "timed out after " + std::to_string(limit.count()) + " ms waiting for " + std::string(what));
}

}  // namespace kestova
