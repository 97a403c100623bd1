#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "control/CompanionLocalAuthError.h"

namespace kestova {

// The JSON body of every token.
struct CompanionSignedTokenPayload {
    std::int64_t version = 1;
    std::string tokenType;
    std::string userId;
    std::string scope;
    std::int64_t issuedAtEpochSeconds = 0;
    std::int64_t expiresAtEpochSeconds = 0;
    std::string nonce;

    friend bool operator==(const CompanionSignedTokenPayload&, const CompanionSignedTokenPayload&) = default;
};

struct CompanionValidatedToken {
    CompanionSignedTokenPayload payload;
    std::chrono::system_clock::time_point expiresAt;
};

struct CompanionStatusResponse {
    bool available = true;
    bool recordingActive = false;
};

struct CompanionPairCompleteResponse {
    std::string localSessionToken;
    std::string expiresAtUtc;
    std::string userId;
    std::string sessionScope;
};

struct CompanionChallenge {
    std::string challengeNonce;
    std::string expiresAtUtc;
};

struct CompanionWebSocketTicket {
    std::string wsTicket;
    std::string expiresAtUtc;
};

// The backend call failed before an HTTP answer arrived (no connection,
// timeout, TLS). The description is libcurl's and never holds the pair code.
struct CompanionBackendTransportError {
    std::string description;
};

// JSON that did not decode as the expected record (a backend answer or a
// token payload).
struct CompanionDecodingError {
    std::string description;
};

// Refusals (answered 401) and the failures passed on as they are (500).
using CompanionAuthFailure = std::variant<CompanionLocalAuthError, CompanionBackendTransportError, CompanionDecodingError>;

}  // namespace kestova
