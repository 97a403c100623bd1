/*
 * Turns the bundle's information dictionary into the texts and links of the About window.
 * fromBundle looks up each setting, falls back to its default, and passes the chosen website on to
 * legalLinks, while aboutVersionText formats the version line.
 */
#include "menubar/AboutWindowContent.h"

#include "platform/Bundle.h"

namespace kestova {

std::string aboutVersionText(const std::optional<nlohmann::json>& infoDictionary) {
    const std::string shortVersion =
        Bundle::nonEmptyString(infoDictionary, "CFBundleShortVersionString").value_or("Unknown");
    // A build number that only repeats the version would say it twice.
    if (auto build = Bundle::nonEmptyString(infoDictionary, "CFBundleVersion"); build && *build != shortVersion) {
        // Short version 1.4 with build 212 gives "Version 1.4 (212)"; build 1.4 gives just
        // "Version 1.4".
        return "Version " + shortVersion + " (" + *build + ")";
    }
    return "Version " + shortVersion;
}

std::vector<LegalLink> legalLinks(const std::string& websiteBaseUrl) {
    std::string base = websiteBaseUrl;
    // A base with or without its final slash gives the same links. An empty one stays empty,
    // leaving relative paths.
    if (!base.empty() && base.back() != '/') base += '/';
    return {
        {"Terms of Service", base + "terms-of-service/"},
        {"Privacy Policy", base + "privacy-policy/"},
        {"HIPAA BAA", base + "hipaa-baa/"},
        {"Data Processing Agreement", base + "data-processing-agreement/"},
    };
}

AboutWindowContent AboutWindowContent::fromBundle(const Bundle& bundle) {
    return {
        aboutVersionText(bundle.infoDictionary()),
        bundle.infoString("KestovaAboutTagline").value_or(defaultTagline),
        bundle.infoString("KestovaLegalNotice").value_or(defaultLegalNotice),
        kestova::legalLinks(bundle.infoString("KestovaWebsiteBaseURL").value_or(defaultWebsiteBaseUrl)),
    };
}

}  // namespace kestova
