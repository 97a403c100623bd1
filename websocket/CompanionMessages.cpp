/*
 * Translates between the JSON text on the wire and the message structs, and supplies the fixed
 * error payloads. Incoming bytes pass through parseObject, then typed readers copy keys into a
 * struct, and the first problem comes back as text instead of an exception. Outgoing messages are
 * built as JSON values and written by compact. Decoding checks structure and types; whether the
 * values make sense, such as a buffer size or a gain, is left to the caller.
 */
#include "websocket/CompanionMessages.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace kestova {

namespace {

using nlohmann::json;

// Both lookup directions read this one table. A new enumerator needs a row and a larger array
// size; without them rawValue returns an empty string for it.
constexpr std::array<std::pair<CompanionCaptureState, std::string_view>, 5> kCaptureStates{{
    {CompanionCaptureState::starting, "starting"},
    {CompanionCaptureState::ready, "ready"},
    {CompanionCaptureState::readyAndStreaming, "ready_and_streaming"},
    {CompanionCaptureState::recovering, "recovering"},
    {CompanionCaptureState::failed, "failed"},
}};

// An indent of -1 puts the whole value on one line, and false leaves non-ASCII characters
// unescaped.
std::string compact(const json& value) {
    // Our own texts are valid UTF-8; replacing keeps encoding from failing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// With exceptions turned off, a parse failure shows up as a discarded value, which has to be
// tested first. Empty input fails that test, while [] is valid JSON and is refused by the object
// test.
Expected<json, std::string> parseObject(std::string_view bytes) {
    json value = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Unexpected{std::string("the data is not valid JSON")};
    if (!value.is_object()) return Unexpected{std::string("expected a JSON object")};
    return value;
}

std::string typeMismatch(const char* key, const char* expected) {
    return std::string("expected ") + expected + " for key \"" + key + "\"";
}

// Reads an optional key into target when present; the value must have the
// expected JSON type. Returns an error description, or nothing.
std::optional<std::string> readString(const json& object, const char* key, std::string& target) {
    // An absent key leaves target untouched and counts as success, which is how defaults survive.
    // A key that is present with the value null is a type mismatch, not an absence.
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (!found->is_string()) return typeMismatch(key, "a string");
    target = found->get<std::string>();
    return std::nullopt;
}

// The parser stores non-negative literals as unsigned and negative ones as signed, and
// is_number_integer is true for both, hence the two branches. 16000 takes the unsigned branch and
// -1 the signed one. 9223372036854775808 is one above the int64 maximum and is reported as out of
// range rather than wrapping to a negative number. 16000.0 is a floating-point value and is
// refused as not an integer.
std::optional<std::string> readInteger(const json& object, const char* key, std::int64_t& target) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_integer() && !found->is_number_unsigned()) {
        target = found->get<std::int64_t>();
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::string("integer out of range for key \"") + key + "\"";
        }
        target = static_cast<std::int64_t>(value);
        return std::nullopt;
    }
    return typeMismatch(key, "an integer");
}

// Strict on purpose of the type test: 0, 1 and "true" are all mismatches.
std::optional<std::string> readBool(const json& object, const char* key, bool& target) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (!found->is_boolean()) return typeMismatch(key, "a Boolean");
    target = found->get<bool>();
    return std::nullopt;
}

// Integer literals are accepted too, so a gain of 1 is read as 1.0f. No range is applied here;
// CompanionHelloValidation checks that gains are finite and within bounds.
std::optional<std::string> readFloat(const json& object, const char* key, float& target) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (!found->is_number()) return typeMismatch(key, "a number");
    target = static_cast<float>(found->get<double>());
    return std::nullopt;
}

CompanionError error(std::string code, std::string message) {
    return CompanionError{std::move(code), std::move(message)};
}

}  // namespace

std::string_view rawValue(CompanionCaptureState state) {
    for (const auto& [candidate, raw] : kCaptureStates) {
        if (candidate == state) return raw;
    }
    return "";
}

// The match is exact and case-sensitive; an unknown name gives nullopt instead of a fallback
// state.
std::optional<CompanionCaptureState> captureStateFromRawValue(std::string_view raw) {
    for (const auto& [state, candidate] : kCaptureStates) {
        if (candidate == raw) return state;
    }
    return std::nullopt;
}

// The authentication errors share the code pairing_required, so a client that reads the code alone
// handles them alike and just the message tells them apart.
CompanionError CompanionError::authenticationPayloadTooLarge() {
    return error("pairing_required", "Desktop WebSocket authentication payload exceeded the allowed size.");
}
CompanionError CompanionError::authenticationRequiresText() {
    return error("pairing_required", "Desktop WebSocket authentication requires a text frame.");
}
CompanionError CompanionError::authenticationInvalid() {
    return error("pairing_required", "Desktop WebSocket authentication is invalid.");
}
CompanionError CompanionError::authenticationRequired() {
    return error("pairing_required", "Desktop WebSocket authentication is required before audio can start.");
}
CompanionError CompanionError::authenticationFailed() {
    return error("pairing_required", "Desktop WebSocket authentication failed. Re-pair Kestova and try again.");
}
CompanionError CompanionError::authenticationTimedOut() {
    return error("pairing_required", "Desktop WebSocket authentication timed out.");
}
CompanionError CompanionError::negotiationPayloadInvalid() {
    return error("invalid_hello", "Desktop audio negotiation payload is invalid.");
}
CompanionError CompanionError::negotiationPayloadTooLarge() {
    return error("invalid_hello", "Desktop audio negotiation payload exceeded the allowed size.");
}
CompanionError CompanionError::negotiationTimedOut() {
    return error("invalid_hello", "Desktop audio negotiation timed out.");
}
CompanionError CompanionError::bufferSizeOutOfRange() {
    return error("invalid_hello", "Requested bufferSize is outside allowed range.");
}
// The limits in this text are written by hand and have to follow
// CompanionHelloValidation::kMaximumGain when that changes.
CompanionError CompanionError::gainsOutOfRange() {
    return error("invalid_hello", "Gain values must be finite numbers in range 0.0 to 4.0.");
}
CompanionError CompanionError::loopbackUnavailable() {
    return error("loopback_unavailable",
                 "System audio capture needs a PulseAudio or PipeWire sound server that lets Kestova record the "
                 "output's monitor.");
}
// Sent when the pipeline's start() returns false; the next error covers a pipeline that started
// and later reported failure.
CompanionError CompanionError::captureFailedToStart() {
    return error("capture_failed", "Desktop audio capture failed to start.");
}
CompanionError CompanionError::captureFailedToBecomeReady() {
    return error("capture_failed", "Desktop audio capture failed to become ready.");
}
CompanionError CompanionError::microphonePermissionRevoked() {
    return error("permission_revoked",
                 "Microphone access is required for Kestova. Allow Kestova to record from your microphone in your "
                 "sound settings, then return to Kestova.");
}
CompanionError CompanionError::systemAudioPermissionRevoked() {
    return error("permission_revoked",
                 "System audio recording is required for Kestova. Allow Kestova to record your computer's sound "
                 "output in your sound settings, then return to Kestova.");
}
CompanionError CompanionError::permissionsRevoked() {
    return error("permission_revoked",
                 "Kestova permissions are required. Allow Kestova to record from your microphone and your "
                 "computer's sound output in your sound settings, then return to Kestova.");
}

std::string encode(const CompanionAuthOk&) {
    return compact(json{{"type", "auth_ok"}});
}

std::string encode(const CompanionReady& message) {
    json value{{"type", "ready"},
               {"actualSampleRate", message.actualSampleRate},
               {"channels", message.channels},
               {"bitsPerSample", message.bitsPerSample}};
    // The library keeps object keys sorted, so a starting message reads
    // {"actualSampleRate":16000,"bitsPerSample":16,"captureState":"starting","channels":1,"type":"ready"}.
    // Readers have to go by key, not by position.
    if (message.captureState) value["captureState"] = std::string(rawValue(*message.captureState));
    return compact(value);
}

std::string encode(const CompanionError& message) {
    return compact(json{{"type", "error"}, {"code", message.code}, {"message", message.message}});
}

Expected<CompanionAuthRequest, std::string> decodeAuthRequest(std::string_view bytes) {
    auto object = parseObject(bytes);
    if (!object) return Unexpected{object.error()};
    CompanionAuthRequest request;
    // Both keys are required, but readString treats an absent key as success, so presence is
    // tested separately. For {} the result is the error for the missing "type". The content of
    // type is not compared with anything here.
    for (auto [key, target] : {std::pair{"type", &request.type}, std::pair{"wsTicket", &request.wsTicket}}) {
        if (!object->contains(key)) return Unexpected{std::string("missing key \"") + key + "\""};
        if (auto problem = readString(*object, key, *target)) return Unexpected{*problem};
    }
    return request;
}

// Once problem is set, the remaining reads are skipped, so the first bad key in this order is the
// one reported. An empty object decodes to the defaults of CompanionHello, and unknown keys are
// ignored.
Expected<CompanionHello, std::string> decodeHello(std::string_view bytes) {
    auto object = parseObject(bytes);
    if (!object) return Unexpected{object.error()};
    CompanionHello hello;
    std::optional<std::string> problem;
    if (!problem) problem = readString(*object, "type", hello.type);
    if (!problem) problem = readInteger(*object, "bufferSize", hello.bufferSize);
    if (!problem) problem = readInteger(*object, "sampleRate", hello.sampleRate);
    if (!problem) problem = readInteger(*object, "channels", hello.channels);
    if (!problem) problem = readInteger(*object, "bitsPerSample", hello.bitsPerSample);
    if (!problem) problem = readBool(*object, "includeMic", hello.includeMic);
    if (!problem) problem = readBool(*object, "includeLoopback", hello.includeLoopback);
    if (!problem) problem = readFloat(*object, "micGain", hello.micGain);
    if (!problem) problem = readFloat(*object, "loopbackGain", hello.loopbackGain);
    if (problem) return Unexpected{*problem};
    return hello;
}

}  // namespace kestova
