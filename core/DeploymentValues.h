#pragma once

#include <array>
#include <string_view>

namespace kestova {

// Deployment values of the backend operator: where the web application and
// its backend live in each environment. They change with a deployment, not
// with the code; keep them here and nowhere else.
namespace DeploymentValues {

// Scheme and host only.
inline constexpr std::string_view kDevelopmentBackendBaseUrl = "https://api.dev.kestova.app";
inline constexpr std::string_view kStagingBackendBaseUrl = "https://api.stage.kestova.app";
inline constexpr std::string_view kProductionBackendBaseUrl = "https://api.kestova.app";

// The web application's own https origins, without path.
inline constexpr std::string_view kProductionWebAppOrigin = "https://app.kestova.app";
inline constexpr std::string_view kStagingWebAppOrigin = "https://app.stage.kestova.app";
inline constexpr std::string_view kDevelopmentWebAppOrigin = "https://app.dev.kestova.app";
inline constexpr std::array<std::string_view, 3> kWebAppOrigins = {
    kProductionWebAppOrigin,
    kStagingWebAppOrigin,
    kDevelopmentWebAppOrigin,
};

// The production build's application identifier (Info.json
// "CFBundleIdentifier"); staging and development builds append ".stage" and
// ".dev".
inline constexpr std::string_view kProductionBundleIdentifier = "app.kestova.Companion";

}  // namespace DeploymentValues

}  // namespace kestova
