#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/CompanionAuthResults.h"
#include "core/Base64.h"
#include "core/Expected.h"
#include "core/Uuid.h"

namespace kestova {

// The backend's answer to a pair validation.
struct CompanionBackendValidateResponse {
    Uuid pairingId;
    Uuid userId;
    std::string sessionScope;
    std::int64_t maxSessionDurationSeconds = 0;
    std::optional<std::string> companionChallengeNonce;
};

// What the web app sends to complete a pairing.
struct CompanionPairCompleteRequest {
    std::string pairCode;
    std::string challengeNonce;
};

// A JSON object with pairCode and challengeNonce strings; unknown members ignored.
Expected<CompanionPairCompleteRequest, CompanionDecodingError> decodeCompanionPairCompleteRequest(
    std::string_view json);

// Compact JSON with the seven members in declaration order.
std::string encodeCompanionSignedTokenPayload(const CompanionSignedTokenPayload& payload);
// All seven members required with their JSON types; unknown members ignored.
Expected<CompanionSignedTokenPayload, CompanionDecodingError> decodeCompanionSignedTokenPayload(std::string_view json);

// Seconds since the epoch, fraction dropped.
std::int64_t companionFloorEpochSeconds(std::chrono::system_clock::time_point time);

// The checks after a token's signature has held: the payload decodes (a
// failure is that decoding error), its type is the expected one and its
// expiry second lies after now (otherwise invalidLocalSession).
Expected<CompanionValidatedToken, CompanionAuthFailure> validateCompanionTokenPayload(
    const Bytes& payloadBytes, const std::string& expectedTokenType, std::chrono::system_clock::time_point now);

// {"pairCode":"..."}
std::string encodeCompanionBackendValidateRequest(const std::string& pairCode);
// pairingId and userId must be UUID strings, maxSessionDurationSeconds an
// integer; a null or absent companionChallengeNonce is absent.
Expected<CompanionBackendValidateResponse, CompanionDecodingError> decodeCompanionBackendValidateResponse(
    std::string_view json);

}  // namespace kestova
