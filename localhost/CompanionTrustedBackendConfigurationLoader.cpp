/*
 * Builds the pairing validation URL from an environment name in the bundle's information
 * dictionary. The name only selects an entry of a fixed table, so the dictionary cannot supply a
 * base URL of its own. The chosen base is parsed, held to https unless the allow-http key is on,
 * and completed with the validation path. The first step that fails ends the load with its own
 * error kind, and the detail carries the value that caused it where there is one.
 */
#include "localhost/CompanionTrustedBackendConfigurationLoader.h"

#include <array>
#include <utility>

#include "core/DeploymentValues.h"
#include "core/Text.h"
#include "localhost/CompanionLaunchConfigurationStore.h"

namespace kestova {

namespace {

// In lookup order; the position is the environment's index.
const std::array<std::pair<std::string_view, std::string_view>, 4> kEnvironments = {{
    {"local", "http://localhost:7009"},
    {"dev", DeploymentValues::kDevelopmentBackendBaseUrl},
    {"stage", DeploymentValues::kStagingBackendBaseUrl},
    {"prod", DeploymentValues::kProductionBackendBaseUrl},
}};

// Strips slashes at both ends and leaves inner ones, so "/v1/" gives "v1" and "/" gives empty
// text. The result is a view into the caller's characters and must not outlive them.
std::string_view trimSlashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string CompanionTrustedBackendConfigurationError::description() const {
    switch (kind) {
        case Kind::invalidKestovaEnvironment:
            return "Kestova has an invalid Kestova environment configuration: " + detail;
        case Kind::invalidPairValidationBaseUrl:
            return "Kestova has an invalid trusted backend base URL: " + detail;
        case Kind::invalidPairValidationUrl:
            return "Kestova could not build its pairing validation URL from: " + detail;
        case Kind::insecurePairValidationUrlNotAllowed:
            return "Kestova rejected a non-HTTPS trusted backend URL: " + detail;
        case Kind::missingKestovaEnvironment:
            return "Kestova is missing its Kestova environment configuration.";
        case Kind::unreadableInformationDictionary:
            return "Kestova could not read its information dictionary: " + detail;
    }
    return detail;
}

std::string CompanionTrustedBackendConfigurationLoader::baseUrlForEnvironment(const std::string& environment) {
    // The match is exact, so load() lower-cases the name first.
    for (const auto& [name, baseUrl] : kEnvironments) {
        if (name == environment) return std::string(baseUrl);
    }
    return {};
}

Expected<CompanionTrustedBackendConfiguration, CompanionTrustedBackendConfigurationError>
CompanionTrustedBackendConfigurationLoader::load() const {
    using Error = CompanionTrustedBackendConfigurationError;
    using Kind = Error::Kind;

    // An Info.json that is there but unusable says so, rather than that a key is missing.
    if (const auto& problem = bundle_.infoDictionaryProblem()) {
        return Unexpected{Error{Kind::unreadableInformationDictionary, *problem}};
    }
    const auto environmentValue = bundle_.infoValue(environmentInfoKey);
    // A value that is not a string is reported as missing, and so is one of whitespace alone, two
    // lines down.
    if (!environmentValue || !environmentValue->is_string()) return Unexpected{Error{Kind::missingKestovaEnvironment, ""}};
    const auto environment = std::string(trimWhitespaceAndNewlines(environmentValue->get_ref<const std::string&>()));
    if (environment.empty()) return Unexpected{Error{Kind::missingKestovaEnvironment, ""}};

    const std::string environmentName = asciiLowercase(environment);
    const std::string base = baseUrlForEnvironment(environmentName);
    // The error quotes the name as configured, trimmed but in its own letter case, so that it can
    // be found again in the dictionary.
    if (base.empty()) return Unexpected{Error{Kind::invalidKestovaEnvironment, environment}};
    const bool allowHttp =
        CompanionLaunchConfigurationStore::booleanValue(bundle_.infoValue(allowHttpInfoKey)).value_or(false);

    const auto url = Url::parse(base);
    if (!url) return Unexpected{Error{Kind::invalidPairValidationBaseUrl, base}};
    // The "local" entry is plain http, so that environment loads only with the allow-http key on.
    // An absent or unrecognised value of that key counts as off.
    if (!allowHttp && url->scheme() != "https") return Unexpected{Error{Kind::insecurePairValidationUrlNotAllowed, base}};

    const auto trimmed = trimSlashes(url->path());
    std::string path;
    // Avoids a doubled slash or a repeated endpoint. An empty path becomes
    // "/api/desktop-pair/validate", "/v1/" becomes "/v1/api/desktop-pair/validate", and a path
    // that already ends in the endpoint only loses its outer slashes and gets one back in front.
    // The suffix is compared without its leading slash because trimming may have removed it.
    if (trimmed.empty()) {
        path = pairValidationPath;
    } else if (endsWith(trimmed, "api/desktop-pair/validate")) {
        path = "/" + std::string(trimmed);
    } else {
        path = "/" + std::string(trimmed) + pairValidationPath;
    }
    auto validationUrl = url->withPath(path);
    if (!validationUrl) return Unexpected{Error{Kind::invalidPairValidationUrl, base}};
    return CompanionTrustedBackendConfiguration{std::move(*validationUrl), allowHttp, environmentName};
}

}  // namespace kestova
