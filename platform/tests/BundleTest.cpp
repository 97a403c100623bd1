/*
 * Checks how Bundle turns the Info.json in its directory into values, fallback strings and a
 * display name, and how it finds resources. The file is read when a Bundle is constructed, so the
 * tests write it first and build a new Bundle whenever the content changes. A missing, malformed
 * or refused file gives an absent dictionary, on which lookups still work and find nothing.
 */
#include <gtest/gtest.h>

#include "core/Log.h"
#include "platform/Bundle.h"
#include "testsupport/PlantedFile.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::PlantedFile;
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
    // The kind of number survives parsing: 7 stays an integer and 0.5 a float.
    EXPECT_TRUE(bundle.infoValue("N")->is_number_integer());
    EXPECT_TRUE(bundle.infoValue("R")->is_number_float());
    EXPECT_FALSE(bundle.infoValue("Missing"));
    EXPECT_EQ(bundle.resourcePath("CompanionLaunchConfiguration", "json"),
              dir.path() / "Resources/CompanionLaunchConfiguration.json");
    // The extension takes part in the lookup; the same base name exists only as json.
    EXPECT_FALSE(bundle.resourcePath("CompanionLaunchConfiguration", "plist"));
}

TEST(BundleTest, NonEmptyStringsAndTheDisplayNameFallBackInOrder) {
    struct Case {
        std::string info;
        std::optional<std::string> version;
        std::string displayName;
    };
    // The display name comes from CFBundleDisplayName, then CFBundleName, then a built-in default.
    // The second row has an empty display name and so gives "K"; in the third neither value is a
    // string, and in the fourth nothing parses, so both end at the default.
    const Case cases[] = {
        {R"({"CFBundleShortVersionString":"1.2.0","CFBundleDisplayName":"Kestova Beta","CFBundleName":"K"})", "1.2.0",
         "Kestova Beta"},
        {R"({"CFBundleShortVersionString":"","CFBundleDisplayName":"","CFBundleName":"K"})", std::nullopt, "K"},
        {R"({"CFBundleShortVersionString":7,"CFBundleDisplayName":null,"CFBundleName":true})", std::nullopt, "Kestova"},
        {"{not json", std::nullopt, "Kestova"},
    };
    for (const auto& c : cases) {
        TemporaryDirectory dir;
        writeFile(dir.path() / "Info.json", c.info);
        const Bundle bundle(dir.path());
        EXPECT_EQ(bundle.infoString("CFBundleShortVersionString"), c.version) << c.info;
        // The static helper must agree with the member, also when the dictionary it is handed is
        // absent, as in the last row.
        EXPECT_EQ(Bundle::nonEmptyString(bundle.infoDictionary(), "CFBundleShortVersionString"), c.version) << c.info;
        EXPECT_EQ(bundle.displayName(), c.displayName) << c.info;
    }
}

TEST(BundleTest, MissingOrMalformedDictionaryIsAbsent) {
    TemporaryDirectory dir;
    EXPECT_FALSE(Bundle(dir.path()).infoDictionary());
    // Valid JSON, but an array at the top level has no keys to look up, so it counts as no
    // dictionary.
    writeFile(dir.path() / "Info.json", "[1,2]");
    EXPECT_FALSE(Bundle(dir.path()).infoDictionary());
    writeFile(dir.path() / "Info.json", "{not json");
    EXPECT_FALSE(Bundle(dir.path()).infoValue("KestovaEnvironment"));
}

TEST(BundleTest, ReadsItsDictionaryOnceAndCopiesShareIt) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "Info.json", R"({"CFBundleName":"First"})");
    const Bundle bundle(dir.path());
    writeFile(dir.path() / "Info.json", R"({"CFBundleName":"Second"})");
    // Copied after the file was rewritten, yet it must still answer "First".
    const Bundle copy = bundle;
    EXPECT_EQ(copy.infoValue("CFBundleName"), "First");
    // Equal addresses show that the copy refers to the same dictionary object, not to an equal
    // duplicate.
    EXPECT_EQ(&copy.infoDictionary(), &bundle.infoDictionary());
    EXPECT_EQ(Bundle(dir.path()).infoValue("CFBundleName"), "Second");
}

TEST(BundleTest, AnythingButASmallFileInPlaceOfTheDictionaryIsOneLogLineAndNoDictionary) {
    for (auto planted : kestova::testing::allPlantedFiles()) {
        SCOPED_TRACE(describe(planted));
        TemporaryDirectory dir;
        const auto path = dir.path() / "Info.json";
        plant(planted, path);
        // A new capture for each planted file, started before the Bundle is built, so it holds the
        // lines of this round alone.
        CapturedLog log;
        std::optional<Bundle> bundle;
        // The time limit matters for kinds such as a FIFO, where a plain open for reading waits
        // for a writer.
        ASSERT_TRUE(kestova::testing::returnsWithin(5s, path, [&] { bundle.emplace(dir.path()); }));
        EXPECT_FALSE(bundle->infoDictionary());
        EXPECT_FALSE(bundle->infoValue("CFBundleName"));
        // Exactly one line although two lookups came before: they neither read the file again nor
        // repeat the message.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"MacCompanionApp: ignoring unreadable information dictionary: " +
                                                        path.string() + " " + refusalReason(planted)});
    }
}
