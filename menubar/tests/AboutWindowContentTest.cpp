/*
 * Checks the texts and links of the About window, from the single helpers up to the content read
 * from a bundle. The first two tests call aboutVersionText() and legalLinks() directly with
 * literal input. The last one writes an Info.json into a temporary directory and reads it back
 * through a Bundle, so it covers the way from file to content, including the defaults.
 */
#include <gtest/gtest.h>

#include "menubar/AboutWindowContent.h"
#include "platform/Bundle.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;

TEST(AboutVersionTextTest, ShortVersionAndBuildNumber) {
    struct Case {
        const char* info;  // JSON, or null for no dictionary at all
        const char* expected;
    };
    const Case cases[] = {
        {R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":"87"})", "Version 1.4 (87)"},
        {R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":""})", "Version 1.4"},
        // The package's build number is its version: said once.
        {R"({"CFBundleShortVersionString":"0.1.0","CFBundleVersion":"0.1.0"})", "Version 0.1.0"},
        {R"({"CFBundleShortVersionString":"0.1.0","CFBundleVersion":"0.1.0.1"})", "Version 0.1.0 (0.1.0.1)"},
        {R"({"CFBundleShortVersionString":"1.4"})", "Version 1.4"},
        {R"({"CFBundleVersion":"87"})", "Version Unknown (87)"},
        {R"({"CFBundleShortVersionString":"","CFBundleVersion":"87"})", "Version Unknown (87)"},
        {R"({})", "Version Unknown"},
        // Only strings count: numbers are not read as versions.
        {R"({"CFBundleShortVersionString":1.4,"CFBundleVersion":87})", "Version Unknown"},
        {R"({"CFBundleShortVersionString":"2.0","CFBundleVersion":null})", "Version 2.0"},
        {nullptr, "Version Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info ? c.info : "no dictionary");
        // Stays empty for the null row, which keeps "no dictionary" apart from the empty
        // dictionary {}; both must give the same text.
        std::optional<nlohmann::json> info;
        if (c.info) info = nlohmann::json::parse(c.info);
        EXPECT_EQ(aboutVersionText(info), c.expected);
    }
}

TEST(LegalLinksTest, FourPagesInOrderUnderTheWebsite) {
    const std::vector<LegalLink> expected = {
        {"Terms of Service", "https://example.test/legal/terms-of-service/"},
        {"Privacy Policy", "https://example.test/legal/privacy-policy/"},
        {"HIPAA BAA", "https://example.test/legal/hipaa-baa/"},
        {"Data Processing Agreement", "https://example.test/legal/data-processing-agreement/"},
    };
    // Comparing whole vectors checks the titles, the addresses, their order and their number at
    // once.
    EXPECT_EQ(legalLinks("https://example.test/legal/"), expected);
    EXPECT_EQ(legalLinks("https://example.test/legal"), expected) << "a missing final slash is added";
}

TEST(AboutWindowContentTest, ProductSettingsFromTheBundleOrDefaults) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "Info.json", R"({"CFBundleShortVersionString":"0.3.1","CFBundleVersion":"12"})");
    auto defaults = AboutWindowContent::fromBundle(Bundle(dir.path()));
    EXPECT_EQ(defaults.versionText, "Version 0.3.1 (12)");
    EXPECT_EQ(defaults.tagline, AboutWindowContent::defaultTagline);
    EXPECT_EQ(defaults.legalNotice, AboutWindowContent::defaultLegalNotice);
    EXPECT_EQ(defaults.legalLinks, legalLinks(AboutWindowContent::defaultWebsiteBaseUrl));

    // Replaces the whole file, so the version keys are gone and the version reads "Unknown" below.
    // The two raw literals join into one JSON object, and the \n inside is a JSON escape: parsing
    // makes it the real line break that the ordinary literal below expects.
    writeFile(dir.path() / "Info.json",
              R"({"KestovaAboutTagline":"Notes, quietly","KestovaLegalNotice":"Line one\nLine two",)"
              R"("KestovaWebsiteBaseURL":"https://example.test"})");
    auto configured = AboutWindowContent::fromBundle(Bundle(dir.path()));
    EXPECT_EQ(configured.versionText, "Version Unknown");
    EXPECT_EQ(configured.tagline, "Notes, quietly");
    EXPECT_EQ(configured.legalNotice, "Line one\nLine two");
    // The page name follows the base URL directly, after the added slash; no "legal/" is put in
    // between.
    EXPECT_EQ(configured.legalLinks.front().urlString, "https://example.test/terms-of-service/");

    // An empty tagline and a number in place of a URL are both treated like missing keys. A new
    // Bundle is made after each write, so no check relies on an earlier one noticing the change.
    writeFile(dir.path() / "Info.json", R"({"KestovaAboutTagline":"","KestovaWebsiteBaseURL":7})");
    auto emptyOrWrongType = AboutWindowContent::fromBundle(Bundle(dir.path()));
    EXPECT_EQ(emptyOrWrongType.tagline, AboutWindowContent::defaultTagline);
    EXPECT_EQ(emptyOrWrongType.legalLinks, legalLinks(AboutWindowContent::defaultWebsiteBaseUrl));
}
