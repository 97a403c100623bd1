#include "menubar/AboutWindowContent.h"

#include "platform/Bundle.h"

namespace kestova {

namespace {

std::optional<std::string> nonEmptyString(const std::optional<nlohmann::json>& dictionary, const char* key) {
    if (!dictionary) return std::nullopt;
    auto found = dictionary->find(key);
    if (found == dictionary->end() || !found->is_string()) return std::nullopt;
    auto text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string aboutVersionText(const std::optional<nlohmann::json>& infoDictionary) {
    const std::string shortVersion = nonEmptyString(infoDictionary, "CFBundleShortVersionString").value_or("Unknown");
    if (auto build = nonEmptyString(infoDictionary, "CFBundleVersion")) {
        return "Version " + shortVersion + " (" + *build + ")";
    }
    return "Version " + shortVersion;
}

std::vector<LegalLink> legalLinks(const std::string& websiteBaseUrl) {
    std::string base = websiteBaseUrl;
    if (!base.empty() && base.back() != '/') base += '/';
    return {
        {"Terms of Service", base + "terms-of-service/"},
        {"Privacy Policy", base + "privacy-policy/"},
        {"HIPAA BAA", base + "hipaa-baa/"},
        {"Data Processing Agreement", base + "data-processing-agreement/"},
    };
}

AboutWindowContent AboutWindowContent::fromBundle(const Bundle& bundle) {
    const auto& info = bundle.infoDictionary();
    return {
        aboutVersionText(info),
        nonEmptyString(info, "KestovaAboutTagline").value_or(defaultTagline),
        nonEmptyString(info, "KestovaLegalNotice").value_or(defaultLegalNotice),
        kestova::legalLinks(nonEmptyString(info, "KestovaWebsiteBaseURL").value_or(defaultWebsiteBaseUrl)),
    };
}

}  // namespace kestova
