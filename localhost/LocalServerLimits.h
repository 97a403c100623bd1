#pragma once

#include <chrono>
#include <cstddef>

namespace kestova {

// The limits both loopback servers keep, in a header light enough for
// theirs (LocalServerScaffold applies them).
struct LocalServerLimits {
    // Clients between accept and their first complete request (or hello), at most.
    static constexpr std::size_t kMaximumWaitingConnections = 64;
    // The silent verification signs with the private key: at most once per interval.
    static constexpr std::chrono::seconds kSilentVerificationInterval{1};
    // Identical connection failures are logged in full a few times per window,
    // then summed up when it ends.
    static constexpr std::chrono::seconds kFailureLogWindow{10};
    static constexpr std::size_t kFailuresLoggedInFullPerWindow = 5;
};

}  // namespace kestova
