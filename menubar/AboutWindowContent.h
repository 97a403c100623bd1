#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestova {

class Bundle;

struct LegalLink {
    std::string title;
    std::string urlString;
    bool operator==(const LegalLink&) const = default;
};

// What the About window shows besides its fixed texts, read once from the
// bundle's information dictionary. The tagline, the legal notice and the
// website the legal links point to are product settings
// ("KestovaAboutTagline", "KestovaLegalNotice", "KestovaWebsiteBaseURL");
// absent or empty ones take the defaults below.
struct AboutWindowContent {
    static constexpr const char* defaultTagline = "Your session notes, drafted for you";
    static constexpr const char* defaultLegalNotice =
        "\u00a9 2026 Kestova. All rights reserved.\nKestova is a trademark of Kestova.";
    static constexpr const char* defaultWebsiteBaseUrl = "https://kestova.com/";

    std::string versionText;
    std::string tagline;
    std::string legalNotice;
    std::vector<LegalLink> legalLinks;

    static AboutWindowContent fromBundle(const Bundle& bundle);
};

// "Version <short version>" with " (<build>)" when the build number is a
// non-empty string other than the short version itself; the short version is "Unknown" when it is not a
// non-empty string, or when there is no dictionary at all.
std::string aboutVersionText(const std::optional<nlohmann::json>& infoDictionary);

// Terms of Service, Privacy Policy, HIPAA BAA and Data Processing Agreement,
// in that order, as pages under the website's base URL.
std::vector<LegalLink> legalLinks(const std::string& websiteBaseUrl);

}  // namespace kestova
