#pragma once

#include <string>

namespace kestova {

// Refusals of the auth manager; the control server answers them with 401 and
// the description as the message.
struct CompanionLocalAuthError {
    enum class Kind {
        invalidRequest,
        invalidPairingCode,
        backendValidationFailed,
        invalidLocalSession,
        invalidWebSocketTicket,
        missingAuthorizationHeader,
        unexpectedBackendResponse,
    };
    Kind kind;

    std::string description() const;
    friend bool operator==(const CompanionLocalAuthError&, const CompanionLocalAuthError&) = default;
};

}  // namespace kestova
