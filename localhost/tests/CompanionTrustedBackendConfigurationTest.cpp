/*
 * Checks how the environment named in Info.json becomes the URL that validates a pairing, and
 * which error the user reads when it cannot. Most tests hand a piece of JSON to loadWithInfo(),
 * which builds a throwaway bundle and runs the loader on it. The name is trimmed and its case
 * ignored; the local environment is plain HTTP and so also needs DesktopPairValidateAllowHttp. A
 * missing name, an unknown name and an Info.json that cannot be read are kept apart as different
 * errors.
 */
#include <gtest/gtest.h>

#include "core/DeploymentValues.h"
#include "localhost/CompanionTrustedBackendConfigurationLoader.h"
#include "testsupport/PlantedFile.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;
using Error = CompanionTrustedBackendConfigurationError;

namespace {

// The bundle and its directory are destroyed on return, so the result must not depend on either of
// them.
Expected<CompanionTrustedBackendConfiguration, Error> loadWithInfo(const std::string& info) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "Info.json", info);
    Bundle bundle(dir.path());
    return CompanionTrustedBackendConfigurationLoader(bundle).load();
}

}  // namespace

// The expected URL is the deployment's base with a fixed path added, so these bases must not end
// in a slash. The dev case shows that a false DesktopPairValidateAllowHttp does not get in the way
// of an environment that needs no HTTP.
TEST(CompanionTrustedBackendConfigurationTest, EnvironmentsResolveToTheirValidationUrls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"KestovaEnvironment":"  Stage\n"})", std::string(DeploymentValues::kStagingBackendBaseUrl)},
        {R"({"KestovaEnvironment":"PROD"})", std::string(DeploymentValues::kProductionBackendBaseUrl)},
        {R"({"KestovaEnvironment":"dev","DesktopPairValidateAllowHttp":false})",
         std::string(DeploymentValues::kDevelopmentBackendBaseUrl)},
    };
    for (const auto& [info, base] : cases) {
        auto result = loadWithInfo(info);
        ASSERT_TRUE(result) << info << ": " << result.error().description();
        EXPECT_EQ(result->pairValidationUrl.text(), base + "/api/desktop-pair/validate");
        EXPECT_FALSE(result->allowsInsecureHttp);
    }
}

TEST(CompanionTrustedBackendConfigurationTest, LocalNeedsTheAllowHttpKey) {
    // The key takes a JSON true or the strings that mean true, in any case: "yEs" and "1" both
    // allow HTTP.
    for (const char* allow : {"true", R"("YES")", R"("yEs")", R"("1")"}) {
        auto result = loadWithInfo(std::string(R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":)") + allow + "}");
        ASSERT_TRUE(result) << allow;
        EXPECT_EQ(result->pairValidationUrl.text(), "http://localhost:7009/api/desktop-pair/validate");
        EXPECT_EQ(result->pairValidationUrl.host(), "localhost");
        EXPECT_TRUE(result->allowsInsecureHttp);
    }
    // An absent key, a "no" and a word that means nothing all leave HTTP forbidden. The error
    // names the base URL, before the validation path is added.
    for (const char* info : {R"({"KestovaEnvironment":"local"})",
                             R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":"no"})",
                             R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":"sure"})"}) {
        auto result = loadWithInfo(info);
        ASSERT_FALSE(result) << info;
        EXPECT_EQ(result.error().description(), "Kestova rejected a non-HTTPS trusted backend URL: http://localhost:7009");
    }
}

TEST(CompanionTrustedBackendConfigurationTest, EnvironmentErrors) {
    // The accepted name is "stage", so "Staging" is unknown. The error keeps the trimmed text in
    // the case it was written in.
    auto staging = loadWithInfo(R"({"KestovaEnvironment":" Staging "})");
    ASSERT_FALSE(staging);
    EXPECT_EQ(staging.error(), (Error{Error::Kind::invalidKestovaEnvironment, "Staging"}));
    EXPECT_EQ(staging.error().description(), "Kestova has an invalid Kestova environment configuration: Staging");

    // A value that is not a string, or is only white space, counts as missing rather than invalid.
    for (const char* info : {"{}", R"({"KestovaEnvironment":7})", R"({"KestovaEnvironment":" \t\n"})",
                             R"({"KestovaEnvironment":true})"}) {
        auto result = loadWithInfo(info);
        ASSERT_FALSE(result) << info;
        EXPECT_EQ(result.error().description(), "Kestova is missing its Kestova environment configuration.");
    }
    // A bundle with no Info.json at all is also a missing environment; the unreadable error is for
    // a file that exists but cannot be used.
    TemporaryDirectory empty;
    auto noDictionary = CompanionTrustedBackendConfigurationLoader(Bundle(empty.path())).load();
    ASSERT_FALSE(noDictionary);
    EXPECT_EQ(noDictionary.error().kind, Error::Kind::missingKestovaEnvironment);
}

// The reason the user reads is the one the log gives for Info.json, not a
// missing key.
TEST(CompanionTrustedBackendConfigurationTest, AnUnreadableDictionaryIsReportedAsSuch) {
    using namespace std::chrono_literals;
    for (auto planted : kestova::testing::allPlantedFiles()) {
        SCOPED_TRACE(kestova::testing::describe(planted));
        TemporaryDirectory dir;
        const auto path = dir.path() / "Info.json";
        kestova::testing::plant(planted, path);
        std::optional<Expected<CompanionTrustedBackendConfiguration, Error>> result;
        // Building the Bundle is timed together with load(), so whichever of them opens Info.json
        // is held to the limit.
        ASSERT_TRUE(kestova::testing::returnsWithin(5s, path, [&] {
            Bundle bundle(dir.path());
            result.emplace(CompanionTrustedBackendConfigurationLoader(bundle).load());
        }));
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().description(), "Kestova could not read its information dictionary: " + path.string() +
                                                     " " + kestova::testing::refusalReason(planted));
    }
    // The object is cut off after its first member. The name "prod" is there to be seen, but
    // nothing is taken from a text that does not parse as a whole.
    auto malformed = loadWithInfo(R"({"KestovaEnvironment":"prod",)");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind, Error::Kind::unreadableInformationDictionary);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The temporary directory's name varies, hence the separate checks of both ends.
    EXPECT_EQ(malformed.error().description().rfind("Kestova could not read its information dictionary: /", 0), 0u);
    EXPECT_TRUE(malformed.error().description().ends_with("/Info.json is not a JSON object"))
        << malformed.error().description();
}

// No test above gets these two kinds from load(), so their texts are checked on errors made by
// hand.
TEST(CompanionTrustedBackendConfigurationTest, ErrorDescriptions) {
    EXPECT_EQ((Error{Error::Kind::invalidPairValidationBaseUrl, "x"}).description(),
              "Kestova has an invalid trusted backend base URL: x");
    EXPECT_EQ((Error{Error::Kind::invalidPairValidationUrl, "x"}).description(),
              "Kestova could not build its pairing validation URL from: x");
}
