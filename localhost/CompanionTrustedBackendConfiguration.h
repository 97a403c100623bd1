#pragma once

#include <string>

#include "core/Url.h"

namespace kestova {

// Where pairing codes are validated.
struct CompanionTrustedBackendConfiguration {
    // Absolute URL that receives the pairing validation POST.
    Url pairValidationUrl;
    // The allow-http key was on, so the URL's scheme was not required to be https.
    bool allowsInsecureHttp = false;
    // The environment the URL belongs to, trimmed and lower-cased ("local",
    // "dev", "stage" or "prod").
    std::string environment;
};

struct CompanionTrustedBackendConfigurationError {
    enum class Kind {
        invalidKestovaEnvironment,
        invalidPairValidationBaseUrl,
        invalidPairValidationUrl,
        insecurePairValidationUrlNotAllowed,
        missingKestovaEnvironment,
        // Info.json is there but not a readable JSON object: a FIFO, a
        // directory, too large, malformed.
        unreadableInformationDictionary,
    };
    Kind kind;
    // The environment value or the base URL the case names, or why Info.json
    // was not read; empty for missingKestovaEnvironment.
    std::string detail;

    // The user-facing text.
    std::string description() const;
    friend bool operator==(const CompanionTrustedBackendConfigurationError&,
                           const CompanionTrustedBackendConfigurationError&) = default;
};

}  // namespace kestova
