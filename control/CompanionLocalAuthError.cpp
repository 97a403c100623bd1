/*
 * Gives each kind of refusal a fixed sentence that can be shown to the client.
 */
#include "control/CompanionLocalAuthError.h"

namespace kestova {

std::string CompanionLocalAuthError::description() const {
    switch (kind) {
    case Kind::invalidRequest: return "Kestova received an invalid local request.";
    case Kind::invalidPairingCode: return "The desktop pairing request could not be validated.";
    // The same text as for a wrong code, so the message does not tell the client which of the two
    // happened.
    case Kind::backendValidationFailed: return "The desktop pairing request could not be validated.";
    case Kind::invalidLocalSession: return "The desktop local session is invalid or expired.";
    case Kind::invalidWebSocketTicket: return "The desktop WebSocket ticket is invalid or expired.";
    case Kind::missingAuthorizationHeader: return "Kestova requires a local session token.";
    case Kind::unexpectedBackendResponse: return "Kestova received an unexpected pairing response.";
    }
    // Reached only with a value that is none of the listed kinds.
    return {};
}

}  // namespace kestova
