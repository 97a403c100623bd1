/*
 * Issues and checks the proofs a client needs: a short-lived challenge, a session token earned by
 * pairing, and a ticket that admits one WebSocket client. A pairing spends a challenge, posts the
 * code to the backend from a global queue, and signs a session token if the answer repeats that
 * challenge; the session token then buys tickets. Challenges and used ticket nonces sit in maps
 * that are touched only on the state strand. Tokens themselves are not stored: they carry their
 * own type, user, scope and expiry, and are checked by signature.
 */
#include "control/CompanionAuthManager.h"

#include <algorithm>
#include <utility>

#include "control/CompanionAuthCoding.h"
#include "control/CompanionPairValidationClient.h"
#include "core/Iso8601.h"
#include "core/Text.h"

namespace kestova {
namespace {

// Both kinds of token are signed under the same key, so the type inside the payload is what stops
// a ticket from passing as a session, or a session as a ticket.
constexpr const char* kLocalSessionTokenType = "local_session";
constexpr const char* kWebSocketTicketTokenType = "ws_ticket";
// The space belongs to the prefix, because its whole length is cut off: "Bearer abc" leaves "abc".
constexpr std::string_view kBearerPrefix = "Bearer ";

// An entry that expires exactly now is dropped too, so a challenge issued at second 0 with 30
// seconds to live is gone at second 30.
template <class Map>
void dropExpired(Map& entries, std::chrono::system_clock::time_point now) {
    std::erase_if(entries, [now](const auto& entry) { return entry.second <= now; });
}

CompanionAuthFailure localError(CompanionLocalAuthError::Kind kind) { return CompanionLocalAuthError{kind}; }

}  // namespace

std::shared_ptr<CompanionAuthManager> CompanionAuthManager::create(CompanionTrustedBackendConfiguration trustedBackend,
                                                                   Scheduler& scheduler,
                                                                   std::function<bool()> recordingActiveProvider) {
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr, because completePairing takes weak_from_this().
    return std::shared_ptr<CompanionAuthManager>(
        new CompanionAuthManager(std::move(trustedBackend), scheduler, std::move(recordingActiveProvider)));
}

// The signer is default-constructed and draws a fresh random key, so tokens signed by one manager
// do not verify in another.
CompanionAuthManager::CompanionAuthManager(CompanionTrustedBackendConfiguration trustedBackend, Scheduler& scheduler,
                                           std::function<bool()> recordingActiveProvider)
    : scheduler_(scheduler),
      stateQueue_(scheduler.makeStrand("MacCompanionApp.LocalAuthState")),
      trustedBackend_(std::move(trustedBackend)),
      recordingActiveProvider_(std::move(recordingActiveProvider)) {}

CompanionAuthManager::Clock::time_point CompanionAuthManager::now() const {
    return scheduler_.clock().wallTime();
}

void CompanionAuthManager::setRecordingActiveProvider(std::function<bool()> provider) {
    // Replacing the provider on the strand keeps it from racing with status(), which calls it
    // there. Capturing by reference works because sync waits.
    stateQueue_->sync([&] { recordingActiveProvider_ = std::move(provider); });
}

CompanionStatusResponse CompanionAuthManager::status() {
    return stateQueue_->syncResult([&] {
        return CompanionStatusResponse{true, recordingActiveProvider_ ? recordingActiveProvider_() : false};
    });
}

CompanionChallenge CompanionAuthManager::issueChallenge() {
    const auto nonce = Uuid::random().lowercaseString();
    const auto issuedAt = now();
    // The lifetime is a double in seconds, so it needs an explicit cast to the clock's own ticks
    // before it can be added.
    const auto expiresAt = issuedAt + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(kLocalPairingChallengeTtlSeconds));
    stateQueue_->sync([&] {
        // Dropping old entries at each issue keeps challenges that were never used from piling up.
        dropExpired(localPairingChallenges_, issuedAt);
        localPairingChallenges_[nonce] = expiresAt;
    });
    return {nonce, formatIso8601Utc(expiresAt)};
}

bool CompanionAuthManager::consumeChallenge(const std::string& nonce) {
    // Keys are stored in lower case without spaces, so the client's copy is brought to that form
    // before the lookup.
    const auto normalized = asciiLowercase(trimWhitespaceAndNewlines(nonce));
    if (normalized.empty()) return false;
    const auto at = now();
    return stateQueue_->syncResult([&] {
        dropExpired(localPairingChallenges_, at);
        // Erasing is both the check and the spending. Two callers with the same nonce run one
        // after the other on the strand: the first erases 1 entry, the second 0 and is refused.
        return localPairingChallenges_.erase(normalized) == 1;
    });
}

void CompanionAuthManager::completePairing(std::string pairCode, std::string challengeNonce, PairCompletion completion) {
    auto& worker = scheduler_.globalQueue(Scheduler::QualityOfService::userInitiated);
    // Failures are posted too, so the completion does not run inside the caller's own call. This
    // moves the completion away, hence each use returns at once.
    auto fail = [&worker, &completion](CompanionLocalAuthError::Kind kind) {
        worker.async([completion = std::move(completion), kind] { completion(Unexpected{localError(kind)}); });
    };
    // A blank code is refused before the challenge is touched, so the client can still use that
    // challenge.
    if (trimWhitespaceAndNewlines(pairCode).empty()) return fail(CompanionLocalAuthError::Kind::invalidPairingCode);
    // Spent from here on, whatever the backend says.
    if (!consumeChallenge(challengeNonce)) return fail(CompanionLocalAuthError::Kind::invalidPairingCode);

    // The blocking call runs without the manager: it may go away meanwhile.
    worker.async([weakSelf = weak_from_this(), url = trustedBackend_.pairValidationUrl,
                  body = encodeCompanionBackendValidateRequest(pairCode), challengeNonce = std::move(challengeNonce),
                  completion = std::move(completion)] {
        auto answer = CompanionPairValidationClient::postJson(url, body);
        // Taken only after the blocking call, then held until the completion has returned.
        auto self = weakSelf.lock();
        if (!self) return;

        Expected<std::string, CompanionAuthFailure> backendBody = std::string();
        if (!answer) {
            backendBody = Unexpected{CompanionAuthFailure(answer.error())};
        } else if (answer->statusCode < 100) {
            // HTTP statuses start at 100, so a smaller number means that no real status was
            // received.
            backendBody = Unexpected{localError(CompanionLocalAuthError::Kind::backendValidationFailed)};
        } else if (answer->statusCode != 200) {
            // Everything but 200 is a refusal of the code, including other 2xx answers and a
            // redirect such as 302, which the client does not follow.
            backendBody = Unexpected{localError(CompanionLocalAuthError::Kind::invalidPairingCode)};
        } else {
            backendBody = std::move(answer->body);
        }
        completion(self->finishPairing(challengeNonce, std::move(backendBody)));
    });
}

// Runs on the global queue's thread, after the challenge has been spent: a failure here means that
// the client must start again with a new challenge.
Expected<CompanionPairCompleteResponse, CompanionAuthFailure> CompanionAuthManager::finishPairing(
    const std::string& challengeNonce, Expected<std::string, CompanionAuthFailure> backendBody) {
    if (!backendBody) return Unexpected{backendBody.error()};
    auto response = decodeCompanionBackendValidateResponse(*backendBody);
    if (!response) return Unexpected{CompanionAuthFailure(response.error())};

    const auto expectedNonce = asciiLowercase(trimWhitespaceAndNewlines(challengeNonce));
    // The backend must name the challenge this pairing was started with; leaving it out counts as
    // a mismatch. Letter case is ignored on both sides.
    if (!response->companionChallengeNonce || asciiLowercase(*response->companionChallengeNonce) != expectedNonce) {
        return Unexpected{localError(CompanionLocalAuthError::Kind::invalidPairingCode)};
    }

    const auto pairedAt = now();
    // No lower bound: zero or less gives a token that is already expired. The
    // floor at the epoch only keeps the arithmetic in range.
    const auto lifetimeSeconds = std::clamp<std::int64_t>(response->maxSessionDurationSeconds,
                                                          -companionFloorEpochSeconds(pairedAt),
                                                          kMaximumSessionDurationSeconds);
    // The backend's wish holds up to the maximum: 3600 stays one hour, 86400 is cut to 18000 (five
    // hours), and -5 gives a token that expired five seconds ago.
    const auto expiresAt = pairedAt + std::chrono::seconds(lifetimeSeconds);
    // The same upper-case text goes into the token and into the response, so the two agree.
    const auto userId = response->userId.uppercaseString();
    const auto token = signToken(kLocalSessionTokenType, userId, response->sessionScope, expiresAt);

    stateQueue_->sync([&] {
        lastPairedUserId_ = response->userId;
        lastPairScope_ = response->sessionScope;
    });
    return CompanionPairCompleteResponse{token, formatIso8601Utc(expiresAt), userId, response->sessionScope};
}

Expected<CompanionWebSocketTicket, CompanionAuthFailure> CompanionAuthManager::issueWebSocketTicket(
    const std::optional<std::string>& authorizationHeader) {
    // The prefix must match exactly, case included. Another scheme or "bearer" in lower case is
    // answered like a missing header.
    if (!authorizationHeader || !authorizationHeader->starts_with(kBearerPrefix)) {
        return Unexpected{localError(CompanionLocalAuthError::Kind::missingAuthorizationHeader)};
    }
    const std::string token(
        trimWhitespaceAndNewlines(std::string_view(*authorizationHeader).substr(kBearerPrefix.size())));
    // Asking for the session type means that a ticket cannot be traded for another ticket.
    auto session = validateToken(token, kLocalSessionTokenType);
    if (!session) return Unexpected{session.error()};

    const auto expiresAt = now() + kWebSocketTicketLifetime;
    // User and scope come from the verified session, not from anything else the client sends.
    auto ticket = signToken(kWebSocketTicketTokenType, session->payload.userId, session->payload.scope, expiresAt);
    return CompanionWebSocketTicket{std::move(ticket), formatIso8601Utc(expiresAt)};
}

bool CompanionAuthManager::consumeWebSocketTicket(const std::string& ticket) {
    auto validated = validateToken(ticket, kWebSocketTicketTokenType);
    if (!validated) return false;
    const auto at = now();
    return stateQueue_->syncResult([&] {
        // A used nonce is kept until its ticket expires; from then on validateToken refuses the
        // ticket by its date, so the map need not keep it.
        dropExpired(consumedWsTicketNonces_, at);
        // The insertion succeeds only for a nonce not yet in the map, which makes the first use
        // true and a repeat false.
        return consumedWsTicketNonces_.try_emplace(validated->payload.nonce, validated->expiresAt).second;
    });
}

std::string CompanionAuthManager::signToken(const std::string& tokenType, const std::string& userId,
                                            const std::string& scope, Clock::time_point expiresAt) const {
    CompanionSignedTokenPayload payload;
    payload.version = 1;
    payload.tokenType = tokenType;
    payload.userId = userId;
    payload.scope = scope;
    payload.issuedAtEpochSeconds = companionFloorEpochSeconds(now());
    // Whole seconds only: an expiry at 30.9 is written as 30, so a token can end up to a second
    // before the exact time it was made from.
    payload.expiresAtEpochSeconds = companionFloorEpochSeconds(expiresAt);
    // A fresh nonce makes each token distinct, and it is the key by which consumeWebSocketTicket
    // recognises a ticket already used.
    payload.nonce = Uuid::random().lowercaseString();
    return signer_.sign(encodeCompanionSignedTokenPayload(payload));
}

Expected<CompanionValidatedToken, CompanionAuthFailure> CompanionAuthManager::validateToken(
    const std::string& token, const std::string& expectedTokenType) const {
    // Nothing of the payload is read before its signature has been checked.
    auto payloadBytes = signer_.verifiedPayload(token);
    // A malformed token and a wrong signature give the same error, for tickets as well as
    // sessions.
    if (!payloadBytes) return Unexpected{localError(CompanionLocalAuthError::Kind::invalidLocalSession)};
    return validateCompanionTokenPayload(*payloadBytes, expectedTokenType, now());
}

}  // namespace kestova
