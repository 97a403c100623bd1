#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace kestova {

// The JSON messages of the audio WebSocket. The companion writes compact
// JSON and omits absent optional fields; decoding is strict about types.

enum class CompanionCaptureState { starting, ready, readyAndStreaming, recovering, failed };

std::string_view rawValue(CompanionCaptureState state);
std::optional<CompanionCaptureState> captureStateFromRawValue(std::string_view raw);

// Client to companion, the first message of a connection.
struct CompanionAuthRequest {
    std::string type;
    std::string wsTicket;
};

// Client to companion, the format request. Every field has a default.
struct CompanionHello {
    std::string type = "hello";
    std::int64_t bufferSize = 32768;
    std::int64_t sampleRate = 16000;
    std::int64_t channels = 1;
    std::int64_t bitsPerSample = 16;
    bool includeMic = true;
    bool includeLoopback = true;
    float micGain = 1.0f;
    float loopbackGain = 1.0f;
};

struct CompanionAuthOk {};

struct CompanionReady {
    std::int64_t actualSampleRate = 16000;
    std::int64_t channels = 1;
    std::int64_t bitsPerSample = 16;
    std::optional<CompanionCaptureState> captureState;
};

struct CompanionError {
    std::string code;
    std::string message;

    friend bool operator==(const CompanionError&, const CompanionError&) = default;

    static CompanionError authenticationPayloadTooLarge();
    static CompanionError authenticationRequiresText();
    static CompanionError authenticationInvalid();
    static CompanionError authenticationRequired();
    static CompanionError authenticationFailed();
    static CompanionError authenticationTimedOut();
    static CompanionError negotiationPayloadInvalid();
    static CompanionError negotiationPayloadTooLarge();
    static CompanionError negotiationTimedOut();
    static CompanionError bufferSizeOutOfRange();
    static CompanionError gainsOutOfRange();
    static CompanionError loopbackUnavailable();
    static CompanionError captureFailedToStart();
    static CompanionError captureFailedToBecomeReady();
    static CompanionError microphonePermissionRevoked();
    static CompanionError systemAudioPermissionRevoked();
    static CompanionError permissionsRevoked();
};

// Not a wire message: what a revoked permission during a recording reports.
// At least one field is true whenever one is produced.
struct CompanionPermissionsRevoked {
    bool micMissing = false;
    bool systemAudioMissing = false;

    friend bool operator==(const CompanionPermissionsRevoked&, const CompanionPermissionsRevoked&) = default;
};

std::string encode(const CompanionAuthOk& message);
std::string encode(const CompanionReady& message);
std::string encode(const CompanionError& message);

// The error is the decoder's description of what was wrong.
Expected<CompanionAuthRequest, std::string> decodeAuthRequest(std::string_view bytes);
Expected<CompanionHello, std::string> decodeHello(std::string_view bytes);

}  // namespace kestova
