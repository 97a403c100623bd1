#pragma once

#include <string>

#include "core/Expected.h"
#include "localhost/CompanionTrustedBackendConfiguration.h"
#include "platform/Bundle.h"

namespace kestova {

// Resolves the pairing validation URL from the environment named in the
// information dictionary.
class CompanionTrustedBackendConfigurationLoader {
public:
    const std::string environmentInfoKey = "KestovaEnvironment";
    const std::string allowHttpInfoKey = "DesktopPairValidateAllowHttp";
    const std::string pairValidationPath = "/api/desktop-pair/validate";

    explicit CompanionTrustedBackendConfigurationLoader(const Bundle& bundle) : bundle_(bundle) {}

    Expected<CompanionTrustedBackendConfiguration, CompanionTrustedBackendConfigurationError> load() const;

    // The base URL of an environment name (already trimmed and lower-cased),
    // or empty when there is no such environment.
    static std::string baseUrlForEnvironment(const std::string& environment);

private:
    const Bundle& bundle_;
};

}  // namespace kestova
