#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/audio/AudioPlatform.h"

struct pa_context;

namespace kestova {

// The platform's errors, made from libpulse's error codes: the code, its text
// (or a message of our own) and whether the server refused us.
//
// Threads: pulseError and pulseTimeoutError from any thread;
// contextErrorCode where its context belongs (the audio thread).

// A code of PA_OK, which is no error, counts as an unknown error.
AudioPlatformError pulseError(int code);
AudioPlatformError pulseError(int code, std::string message);

// The context's last error; a missing context, or one without an error of its
// own, counts as a terminated connection.
int contextErrorCode(pa_context* context);

// A wait that passed its limit, naming what it waited for.
AudioPlatformError pulseTimeoutError(std::string_view what, std::chrono::milliseconds limit);

}  // namespace kestova
