/*
 * Chooses the web origins permitted for a backend environment and formats such a set for the log.
 * Names are compared exactly, so "Dev" gets the production set.
 */
#include "app/CompanionAllowedOrigins.h"

#include "core/DeploymentValues.h"

namespace kestova {

std::set<std::string> allowedWebOrigins(const std::string& environment) {
    if (environment == "stage") return {std::string(DeploymentValues::kStagingWebAppOrigin)};
    if (environment != "local" && environment != "dev") return {std::string(DeploymentValues::kProductionWebAppOrigin)};
    // Local and dev accept the deployed web apps as well as the four localhost origins.
    std::set<std::string> origins(DeploymentValues::kWebAppOrigins.begin(), DeploymentValues::kWebAppOrigins.end());
    origins.insert({"http://localhost:4200", "https://localhost:4200", "http://localhost:8080", "https://localhost:8080"});
    return origins;
}

std::string describeOrigins(const std::set<std::string>& origins) {
    std::string list;
    for (const auto& origin : origins) {
        // The separator precedes each origin but the first, so an empty set gives an empty string
        // and one origin gives no comma.
        if (!list.empty()) list += ", ";
        list += origin;
    }
    return list;
}

}  // namespace kestova
