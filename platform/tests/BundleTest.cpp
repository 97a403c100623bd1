#include <gtest/gtest.h>

#include "platform/Bundle.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;

TEST(BundleTest, ReadsTheInformationDictionaryAndFindsResources) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "Info.json", R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":true,"N":7,"R":0.5})");
    writeFile(dir.path() / "Resources/CompanionLaunchConfiguration.json", "{}");
    Bundle bundle(dir.path());
    ASSERT_TRUE(bundle.infoDictionary());
    EXPECT_EQ(bundle.infoValue("KestovaEnvironment"), "local");
    EXPECT_EQ(bundle.infoValue("DesktopPairValidateAllowHttp"), true);
    EXPECT_TRUE(bundle.infoValue("N")->is_number_integer());
    EXPECT_TRUE(bundle.infoValue("R")->is_number_float());
    EXPECT_FALSE(bundle.infoValue("Missing"));
    EXPECT_EQ(bundle.resourcePath("CompanionLaunchConfiguration", "json"),
              dir.path() / "Resources/CompanionLaunchConfiguration.json");
    EXPECT_FALSE(bundle.resourcePath("CompanionLaunchConfiguration", "plist"));
}

TEST(BundleTest, MissingOrMalformedDictionaryIsAbsent) {
    TemporaryDirectory dir;
    EXPECT_FALSE(Bundle(dir.path()).infoDictionary());
    writeFile(dir.path() / "Info.json", "[1,2]");
    EXPECT_FALSE(Bundle(dir.path()).infoDictionary());
    writeFile(dir.path() / "Info.json", "{not json");
    EXPECT_FALSE(Bundle(dir.path()).infoValue("KestovaEnvironment"));
}
