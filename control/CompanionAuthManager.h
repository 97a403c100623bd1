#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "control/CompanionAuthResults.h"
#include "control/CompanionTokenSigner.h"
#include "core/Expected.h"
#include "core/Scheduler.h"
#include "core/Uuid.h"
#include "localhost/CompanionTrustedBackendConfiguration.h"

namespace kestova {

// Decides who may use the companion: challenges for pairing, the pairing
// itself (validated by the trusted backend), local session tokens and
// single-use WebSocket tickets, all signed under a secret that exists only in
// this object. One per runtime start; every operation may be called from any
// thread.
//
// Threads: the state below lives on a strand (no thread of its own). The
// public calls wait for their short step there, because the servers need the
// answer before they reply or admit a client; the step only reads and writes
// the maps (and the recording provider, which reads a flag), so the wait is
// never longer than another caller's step. Signing and verifying need no
// state and run on the caller's thread; the backend call runs on a global
// queue and never holds the strand.
class CompanionAuthManager : public std::enable_shared_from_this<CompanionAuthManager> {
public:
    using Clock = std::chrono::system_clock;
    using PairCompletion = std::function<void(Expected<CompanionPairCompleteResponse, CompanionAuthFailure>)>;

    static constexpr double kLocalPairingChallengeTtlSeconds = 30.0;
    static constexpr std::chrono::seconds kWebSocketTicketLifetime{30};
    static constexpr std::int64_t kMaximumSessionDurationSeconds = 18000;

    // The scheduler gives the clock, the state queue and the global queue the
    // blocking backend call runs on.
    static std::shared_ptr<CompanionAuthManager> create(CompanionTrustedBackendConfiguration trustedBackend,
                                                        Scheduler& scheduler,
                                                        std::function<bool()> recordingActiveProvider = {});

    CompanionAuthManager(const CompanionAuthManager&) = delete;
    CompanionAuthManager& operator=(const CompanionAuthManager&) = delete;

    // The provider runs on the state queue and must not call back into the manager.
    void setRecordingActiveProvider(std::function<bool()> provider);
    CompanionStatusResponse status();

    CompanionChallenge issueChallenge();

    // Spends the challenge, asks the backend to validate the code and, when it
    // returns the same challenge, issues a local session token. The completion
    // runs on a global queue; not at all once the manager is gone.
    void completePairing(std::string pairCode, std::string challengeNonce, PairCompletion completion);

    // authorizationHeader: the raw Authorization value, absent when missing.
    Expected<CompanionWebSocketTicket, CompanionAuthFailure> issueWebSocketTicket(
        const std::optional<std::string>& authorizationHeader);

    // True admits a WebSocket client, and spends the ticket.
    bool consumeWebSocketTicket(const std::string& ticket);

    Expected<CompanionValidatedToken, CompanionAuthFailure> validateToken(const std::string& token,
                                                                          const std::string& expectedTokenType) const;

private:
    CompanionAuthManager(CompanionTrustedBackendConfiguration trustedBackend, Scheduler& scheduler,
                         std::function<bool()> recordingActiveProvider);

    Clock::time_point now() const;
    std::string signToken(const std::string& tokenType, const std::string& userId, const std::string& scope,
                          Clock::time_point expiresAt) const;
    bool consumeChallenge(const std::string& nonce);
    Expected<CompanionPairCompleteResponse, CompanionAuthFailure> finishPairing(
        const std::string& challengeNonce, Expected<std::string, CompanionAuthFailure> backendBody);

    Scheduler& scheduler_;
    std::shared_ptr<TaskQueue> stateQueue_;
    const CompanionTrustedBackendConfiguration trustedBackend_;
    const CompanionTokenSigner signer_;

    // State strand only.
    std::optional<Uuid> lastPairedUserId_;
    std::optional<std::string> lastPairScope_;
    std::map<std::string, Clock::time_point> consumedWsTicketNonces_;
    std::map<std::string, Clock::time_point> localPairingChallenges_;
    std::function<bool()> recordingActiveProvider_;
};

}  // namespace kestova
