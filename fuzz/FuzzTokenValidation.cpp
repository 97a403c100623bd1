// Arbitrary text as a token: through the manager's validation as is (the
// signature check must refuse it without reading the payload), and signed
// under a known key so that the payload checks behind the signature see
// arbitrary bytes too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "control/CompanionAuthCoding.h"
#include "control/CompanionAuthManager.h"
#include "control/CompanionTokenSigner.h"
#include "core/VirtualScheduler.h"

using namespace kestova;

namespace {

CompanionAuthManager& manager() {
    static VirtualScheduler scheduler;
    static auto instance = CompanionAuthManager::create(
        CompanionTrustedBackendConfiguration{*Url::parse("https://backend.invalid/api/desktop-pair/validate")},
        scheduler);
    return *instance;
}

const CompanionTokenSigner& knownKeySigner() {
    static const CompanionTokenSigner signer(CompanionTokenSigner::Key{1, 2, 3, 4, 5, 6, 7, 8});
    return signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The manager's key is random, so only a refusal is right.
    for (const char* type : {"local_session", "ws_ticket"}) {
        if (manager().validateToken(text, type)) __builtin_trap();
    }
    if (manager().consumeWebSocketTicket(text)) __builtin_trap();
    (void)manager().issueWebSocketTicket("Bearer " + text);

    // Signed under the known key, the payload reaches the checks behind the
    // signature, and the token survives the round trip.
    const auto token = knownKeySigner().sign(text);
    const auto payload = knownKeySigner().verifiedPayload(token);
    if (!payload || std::string(payload->begin(), payload->end()) != text) __builtin_trap();
    for (auto now : {std::chrono::system_clock::time_point{}, std::chrono::system_clock::now(),
                     std::chrono::system_clock::time_point::max(), std::chrono::system_clock::time_point::min()}) {
        auto validated = validateCompanionTokenPayload(*payload, "ws_ticket", now);
        if (validated && validated->payload.tokenType != "ws_ticket") __builtin_trap();
    }

    // The input read as a token under the known key.
    if (auto verified = knownKeySigner().verifiedPayload(text)) {
        if (knownKeySigner().sign(std::string(verified->begin(), verified->end())) != text) __builtin_trap();
    }
    return 0;
}
