/*
 * Pins the JSON contract between the companion and its client in both directions. Incoming text
 * goes through decodeHello() or decodeAuthRequest(), which refuse wrong JSON types, and a decoded
 * hello then goes through validation, which refuses wrong values. Outgoing messages are encoded
 * and compared as parsed JSON or as exact text. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "websocket/CompanionHelloValidation.h"
#include "websocket/CompanionMessages.h"

using namespace kestova;
using V = CompanionHelloValidation;

namespace {

// A text that does not decode records a failure here and still yields a result, so the table loop
// goes on to its remaining rows.
V::Result validateText(const std::string& text, bool systemAudioAvailable = true) {
    auto hello = decodeHello(text);
    EXPECT_TRUE(hello) << text;
    return hello ? V::validate(*hello, systemAudioAvailable) : V::Result(V::UnexpectedType{});
}

const V::InvalidHello kBufferSizeError{"invalid_hello", "Requested bufferSize is outside allowed range."};
const V::InvalidHello kGainError{"invalid_hello", "Gain values must be finite numbers in range 0.0 to 4.0."};

}  // namespace

TEST(CompanionHelloTest, EmptyObjectTakesEveryDefault) {
    auto hello = decodeHello("{}");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, "hello");
    EXPECT_EQ(hello->bufferSize, 32768);
    EXPECT_EQ(hello->sampleRate, 16000);
    EXPECT_EQ(hello->channels, 1);
    EXPECT_EQ(hello->bitsPerSample, 16);
    EXPECT_TRUE(hello->includeMic);
    EXPECT_TRUE(hello->includeLoopback);
    EXPECT_EQ(hello->micGain, 1.0f);
    EXPECT_EQ(hello->loopbackGain, 1.0f);
    // Accepted carries the frame size in bytes: 32768 samples of 16 bits on one channel are 32768
    // * 2 = 65536.
    EXPECT_EQ(V::validate(*hello, true), V::Result(V::Accepted{65536}));
}

TEST(CompanionHelloTest, ValidationTable) {
    // Rows with two faults fix the order of the checks: type first, then bufferSize, then gains,
    // then format. A sample rate of 48000 with a gain of 5 is therefore a gain error. The
    // bufferSize limits are tested on both sides, 1 and 1048576 accepted, 0 and 1048577 refused.
    // 1e39 is valid JSON but lies beyond the largest float.
    const std::vector<std::pair<std::string, V::Result>> cases = {
        {R"({"type":"hello","bufferSize":1})", V::Accepted{2}},
        {R"({"bufferSize":1048576})", V::Accepted{2097152}},
        {R"({"bufferSize":0})", kBufferSizeError},
        {R"({"bufferSize":-1})", kBufferSizeError},
        {R"({"bufferSize":1048577})", kBufferSizeError},
        {R"({"bufferSize":9223372036854775807})", kBufferSizeError},
        {R"({"micGain":4.0,"loopbackGain":0.0})", V::Accepted{65536}},
        {R"({"micGain":4,"loopbackGain":0})", V::Accepted{65536}},
        {R"({"micGain":4.0001})", kGainError},
        {R"({"loopbackGain":-0.1})", kGainError},
        {R"({"micGain":1e39})", kGainError},
        {R"({"sampleRate":48000})", V::UnsupportedFormat{}},
        {R"({"channels":2})", V::UnsupportedFormat{}},
        {R"({"bitsPerSample":32})", V::UnsupportedFormat{}},
        {R"({"sampleRate":48000,"micGain":5})", kGainError},
        {R"({"sampleRate":48000,"bufferSize":0})", kBufferSizeError},
        {R"({"type":"Hello"})", V::UnexpectedType{}},
        {R"({"type":"auth","bufferSize":0})", V::UnexpectedType{}},
        {R"({"includeMic":false,"includeLoopback":false})", V::Accepted{65536}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(validateText(text), expected) << text;
    }
}

TEST(CompanionHelloTest, NotANumberGainsAndUnavailableSystemAudioAreRefused) {
    CompanionHello hello;
    // JSON has no literal for NaN or infinity, so these values are set on the struct and skip
    // decoding. NaN compares false with both limits, which a check written only as "below 0 or
    // above 4" would let through.
    hello.micGain = std::nanf("");
    EXPECT_EQ(V::validate(hello, true), V::Result(kGainError));
    hello.micGain = INFINITY;
    EXPECT_EQ(V::validate(hello, true), V::Result(kGainError));
    EXPECT_EQ(V::validate(CompanionHello{}, false),
              V::Result(V::LoopbackUnavailable{
                  "loopback_unavailable",
                  "System audio capture needs a PulseAudio or PipeWire sound server that lets Kestova record the "
                  "output's monitor."}));
    // With two faults at once, the wrong type wins over the missing system audio.
    hello.type = "other";
    EXPECT_EQ(V::validate(hello, false), V::Result(V::UnexpectedType{}));
}

TEST(CompanionHelloTest, WrongJsonTypesFailDecoding) {
    // 18446744073709551615 does not fit a signed 64-bit integer and fails here, while
    // 9223372036854775807 in the table above decodes and is refused by its range. An explicit null
    // is an error too; only an absent key takes the default.
    for (const char* text : {R"({"micGain":"1.0"})", R"({"bufferSize":1.5})", R"({"bufferSize":"1"})",
                             R"({"includeMic":1})", R"({"type":7})", R"({"bufferSize":18446744073709551615})",
                             R"({"bufferSize":null})", "[]", "not json", ""}) {
        EXPECT_FALSE(decodeHello(text)) << text;
    }
}

TEST(CompanionAuthRequestTest, BothKeysAreRequiredStrings) {
    auto request = decodeAuthRequest(R"({"type":"auth","wsTicket":"abc.def"})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, "auth");
    EXPECT_EQ(request->wsTicket, "abc.def");
    // Unlike a hello, an auth request has no default type: a ticket alone is refused.
    for (const char* text : {R"({"type":"auth"})", R"({"type":"auth","wsTicket":7})", R"({"wsTicket":"x"})",
                             R"({"type":null,"wsTicket":"x"})", "[1]", "{"}) {
        EXPECT_FALSE(decodeAuthRequest(text)) << text;
    }
}

TEST(CompanionEncodingTest, WritesCompactJsonAndOmitsAbsentFields) {
    EXPECT_EQ(encode(CompanionAuthOk{}), R"({"type":"auth_ok"})");
    auto ready = nlohmann::json::parse(encode(CompanionReady{}));
    // Both sides are parsed before comparing, so the order of the keys does not matter.
    EXPECT_EQ(ready, nlohmann::json::parse(R"({"type":"ready","actualSampleRate":16000,"channels":1,"bitsPerSample":16})"));
    EXPECT_FALSE(ready.contains("captureState"));

    CompanionReady streaming;
    streaming.captureState = CompanionCaptureState::readyAndStreaming;
    const auto text = encode(streaming);
    // This works as a test for compact output because no value in a ready message contains a
    // space.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text)["captureState"], "ready_and_streaming");

    const auto error = nlohmann::json::parse(encode(CompanionError::permissionsRevoked()));
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["code"], "permission_revoked");
    EXPECT_EQ(error["message"],
              "Kestova permissions are required. Allow Kestova to record from your microphone and your computer's "
              "sound output in your sound settings, then return to Kestova.");
}

// What the web app shows a therapist when a permission goes away: Linux words.
TEST(CompanionEncodingTest, RevokedPermissionTextsSendTheUserToTheSoundSettings) {
    // The three errors share one code, so only the message tells the client which permission is
    // gone.
    const std::vector<std::pair<CompanionError, std::string>> cases = {
        {CompanionError::microphonePermissionRevoked(),
         "Microphone access is required for Kestova. Allow Kestova to record from your microphone in your sound "
         "settings, then return to Kestova."},
        {CompanionError::systemAudioPermissionRevoked(),
         "System audio recording is required for Kestova. Allow Kestova to record your computer's sound output in "
         "your sound settings, then return to Kestova."},
        {CompanionError::permissionsRevoked(),
         "Kestova permissions are required. Allow Kestova to record from your microphone and your computer's sound "
         "output in your sound settings, then return to Kestova."},
    };
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(error.code, "permission_revoked");
        EXPECT_EQ(error.message, message);
    }
}

TEST(CompanionCaptureStateTest, RawValuesRoundTripAndNothingElseDecodes) {
    for (auto state : {CompanionCaptureState::starting, CompanionCaptureState::ready,
                       CompanionCaptureState::readyAndStreaming, CompanionCaptureState::recovering,
                       CompanionCaptureState::failed}) {
        EXPECT_EQ(captureStateFromRawValue(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(CompanionCaptureState::readyAndStreaming), "ready_and_streaming");
    // The wire form has underscores and lower case; neither the enumerator's spelling nor a
    // capitalised value is accepted.
    EXPECT_FALSE(captureStateFromRawValue("readyAndStreaming"));
    EXPECT_FALSE(captureStateFromRawValue("Starting"));
}
