/*
 * Pins down which source decides the companion's launch settings: a bundle's Info.json, its
 * CompanionLaunchConfiguration.json, or the built-in defaults. Most tests write a bundle to a
 * temporary directory, pass it to load() and compare the whole configuration. A usable launch key
 * in Info.json settles every field and the file is ignored; otherwise the file decides, and
 * without a file the defaults stand. The same sources are then asked through
 * isInsecureLocalWsEnabled(), which cannot return an error and so answers false and logs one line.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/Log.h"
#include "localhost/CompanionLaunchConfigurationStore.h"
#include "testsupport/PlantedFile.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::PlantedFile;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;
using Config = CompanionLaunchConfiguration;

namespace {

// A bundle made of an Info.json and, optionally, a configuration file.
class LaunchBundle {
public:
    // Both files are written before the Bundle is made, so it finds them whether it reads
    // Info.json at once or later. Without the second argument the configuration file is absent,
    // which is a different case from an empty object.
    LaunchBundle(const std::string& info, std::optional<std::string> file = std::nullopt) {
        writeFile(dir_.path() / "Info.json", info);
        if (file) writeFile(dir_.path() / "Resources/CompanionLaunchConfiguration.json", *file);
        bundle_.emplace(dir_.path());
    }
    // The reference is good only while this LaunchBundle lives; a temporary passed to load() lasts
    // until the end of that full expression.
    const Bundle& bundle() const { return *bundle_; }
    std::filesystem::path filePath() const { return dir_.path() / "Resources/CompanionLaunchConfiguration.json"; }

private:
    TemporaryDirectory dir_;
    // Optional because the Bundle can be built only in the constructor's body, after the files
    // exist. Declared after dir_, it is destroyed before the directory.
    std::optional<Bundle> bundle_;
};

// For cases that must load. An error fails the test with its description but does not stop it, and
// the caller goes on with a default Config.
Config load(const LaunchBundle& bundle) {
    auto result = CompanionLaunchConfigurationStore(bundle.bundle()).load();
    EXPECT_TRUE(result) << (result ? "" : result.error().description());
    return result ? *result : Config{};
}

}  // namespace

// Strings are trimmed and compared without regard to case, so " YES\n" is true, but only whole
// known words count: "y" is no answer. Numbers are never Booleans, so 1 gives nothing while "1"
// gives true.
TEST(CompanionLaunchConfigurationTest, BooleanRule) {
    const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
        {"true", true},        {"false", false},    {R"("yes")", true},   {R"(" YES\n")", true},
        {R"("True")", true},   {R"("1")", true},     {R"("no")", false},   {R"("FALSE")", false},
        {R"("0")", false},     {R"("maybe")", {}},   {R"("")", {}},        {"1", {}},
        {"0", {}},             {"null", {}},         {"[true]", {}},       {R"("y")", {}},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(CompanionLaunchConfigurationStore::booleanValue(nlohmann::json::parse(json)), expected) << json;
    }
    // A key that is absent gives the same empty answer as a value that cannot be read.
    EXPECT_EQ(CompanionLaunchConfigurationStore::booleanValue(std::nullopt), std::nullopt);
}

// Numbers lose their fraction and are then held to 0...100: 55.9 gives 55, -0.5 gives 0. A huge
// number such as 1e300 must be limited before it becomes an int, since that conversion is
// undefined out of range. A string must be a whole decimal integer, with an optional sign and
// outer spaces; one too large for 64 bits gives nothing, although the number 18446744073709551615
// gives 100.
TEST(CompanionLaunchConfigurationTest, PercentRule) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"40", 40},          {"-3", 0},           {"150", 100},        {"18446744073709551615", 100},
        {"55.9", 55},        {"-0.5", 0},         {"1e300", 100},      {R"("150")", 100},
        {R"("+40")", 40},    {R"("-5")", 0},      {R"(" 60 ")", 60},   {R"("60%")", {}},
        {R"("")", {}},       {R"("  ")", {}},     {R"("+")", {}},      {R"("4 0")", {}},
        {R"("99999999999999999999")", {}},        {R"("-9223372036854775808")", 0},
        {R"("0x10")", {}},   {"true", {}},        {"[]", {}},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(CompanionLaunchConfigurationStore::percentValue(nlohmann::json::parse(json)), expected) << json;
    }
}

TEST(CompanionLaunchConfigurationTest, InfoDictionaryIsTheOnlySourceWhenItHoldsAnyLaunchKey) {
    // The file would say otherwise; making it unreadable proves it is never opened.
    LaunchBundle bundle(R"({"CompanionSessionInputVolumeMinimumPercent":"150"})", R"({"allowInsecureLocalWs":true})");
    // Mode 0 does not stop root; in such a run a value taken from the file would still show, as a
    // true first field where false is expected.
    chmod(bundle.filePath().c_str(), 0);
    // The string "150" is limited to 100, and the two settings Info.json leaves out take their
    // defaults, not the file's values.
    EXPECT_EQ(load(bundle), (Config{false, false, 100}));

    // The broken file would make load() fail if it were parsed, so success shows that "yes" in
    // Info.json was enough to leave it alone.
    EXPECT_EQ(load(LaunchBundle(R"({"CompanionEnableAudioDump":"yes"})", "{broken")), (Config{false, true, 75}));
    EXPECT_EQ(load(LaunchBundle(R"({"CompanionAllowInsecureLocalWs":true,"CompanionSessionInputVolumeMinimumPercent":-5})")),
              (Config{true, false, 0}));
}

TEST(CompanionLaunchConfigurationTest, FileDecidesWhenNoLaunchKeyIsPresent) {
    // Captures the log across all the loads below, so that the last line can require silence, for
    // a missing file too.
    CapturedLog log;
    EXPECT_EQ(load(LaunchBundle("{}")), (Config{false, false, 75}));
    // The canceller is on unless the file switches it off.
    EXPECT_TRUE(load(LaunchBundle("{}")).echoCancellation);
    EXPECT_TRUE(load(LaunchBundle("{}", "{}")).echoCancellation);
    // The audio key makes Info.json the only source, so the file's false is not seen and the
    // canceller stays on.
    EXPECT_TRUE(load(LaunchBundle(R"({"CompanionEnableAudioDump":true})", R"({"echoCancellation":false})")).echoCancellation);
    // A launch key whose value cannot be read does not count as present: "perhaps" is no Boolean,
    // so the file is still asked.
    EXPECT_EQ(load(LaunchBundle(R"({"CompanionAllowInsecureLocalWs":"perhaps"})", R"({"allowInsecureLocalWs":true})")),
              (Config{true, false, 75}));
    EXPECT_EQ(load(LaunchBundle("{}", R"({"enableAudioDump":true})")), (Config{false, true, 75}));
    EXPECT_EQ(load(LaunchBundle("{}", R"({"sessionInputVolumeMinimumPercent":250})")), (Config{false, false, 100}));
    // Keys the file does not need to hold are ignored rather than refused, and -1 is raised to 0
    // as it would be in Info.json.
    EXPECT_EQ(load(LaunchBundle("{}", R"({"sessionInputVolumeMinimumPercent":-1,"extra":1})")), (Config{false, false, 0}));
    EXPECT_EQ(load(LaunchBundle("{}", R"({"echoCancellation":false})")), (Config{false, false, 75, false}));
    EXPECT_EQ(load(LaunchBundle("{}", R"({"echoCancellation":true,"enableAudioDump":true})")), (Config{false, true, 75, true}));
    EXPECT_TRUE(log.lines().empty());
}

// The file is held to stricter types than Info.json: the string "true" and the fraction 50.5 are
// errors here, though the Info.json rules would read them as true and 50. A null is a wrong type,
// not an absent key.
TEST(CompanionLaunchConfigurationTest, MalformedFileIsAnErrorForLoadAndFalseWithALogLineForTheInsecureQuery) {
    for (const char* file : {R"({"allowInsecureLocalWs":"true"})", R"({"sessionInputVolumeMinimumPercent":50.5})",
                             R"({"echoCancellation":"false"})", R"({"echoCancellation":0})",
                             R"({"echoCancellation":null})", "[]", "{"}) {
        LaunchBundle bundle("{}", file);
        auto result = CompanionLaunchConfigurationStore(bundle.bundle()).load();
        ASSERT_FALSE(result) << file;
        EXPECT_EQ(result.error().kind, CompanionLaunchConfigurationError::Kind::malformed);

        // Capture starts after the load above, so the single expected line can come only from the
        // insecure query.
        CapturedLog log;
        EXPECT_FALSE(CompanionLaunchConfigurationStore::isInsecureLocalWsEnabled(bundle.bundle()));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "MacCompanionApp: failed to load bundled CompanionLaunchConfiguration.json, "
                                  "defaulting allowInsecureLocalWs=false. error=" + result.error().description());
    }
}

TEST(CompanionLaunchConfigurationTest, AWrongTypeNamesItsKey) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"echoCancellation":"no"})", "expected a Boolean for key \"echoCancellation\""},
        {R"({"enableAudioDump":1})", "expected a Boolean for key \"enableAudioDump\""},
        {R"({"sessionInputVolumeMinimumPercent":true})", "expected an integer for key \"sessionInputVolumeMinimumPercent\""},
    };
    for (const auto& [file, detail] : cases) {
        // The bundle is a temporary and is gone when the description is read below, so the error
        // has to hold its own text.
        auto result = CompanionLaunchConfigurationStore(LaunchBundle("{}", file).bundle()).load();
        ASSERT_FALSE(result) << file;
        EXPECT_EQ(result.error().description(),
                  "Kestova could not decode its launch configuration file CompanionLaunchConfiguration.json: " + detail);
    }
}

TEST(CompanionLaunchConfigurationTest, InsecureQueryFollowsTheSameSources) {
    auto query = [](const LaunchBundle& bundle) {
        return CompanionLaunchConfigurationStore::isInsecureLocalWsEnabled(bundle.bundle());
    };
    EXPECT_TRUE(query(LaunchBundle(R"({"CompanionAllowInsecureLocalWs":"TRUE"})", R"({"allowInsecureLocalWs":false})")));
    // Even a false for another setting makes Info.json the source, so the file's true is not used
    // and the insecure mode keeps its default, off.
    EXPECT_FALSE(query(LaunchBundle(R"({"CompanionEnableAudioDump":false})", R"({"allowInsecureLocalWs":true})")));
    EXPECT_TRUE(query(LaunchBundle("{}", R"({"allowInsecureLocalWs":true})")));
    EXPECT_FALSE(query(LaunchBundle("{}", "{}")));
    EXPECT_FALSE(query(LaunchBundle("{}")));
}

TEST(CompanionLaunchConfigurationTest, AnythingButASmallFileIsAnUnreadableErrorAtOnce) {
    for (auto planted : kestova::testing::allPlantedFiles()) {
        SCOPED_TRACE(describe(planted));
        LaunchBundle bundle("{}");
        plant(planted, bundle.filePath());
        // One text serves both checks below: load() returns it as the error's description, and the
        // query puts it at the end of its log line.
        const std::string description =
            "Kestova could not read its launch configuration file CompanionLaunchConfiguration.json: " +
            bundle.filePath().string() + " " + refusalReason(planted);

        std::optional<Expected<Config, CompanionLaunchConfigurationError>> loaded;
        // The time limit matters as much as the result: a read that waits on the planted file
        // would hold up the caller.
        ASSERT_TRUE(kestova::testing::returnsWithin(
            5s, bundle.filePath(), [&] { loaded = CompanionLaunchConfigurationStore(bundle.bundle()).load(); }));
        ASSERT_FALSE(*loaded);
        EXPECT_EQ(loaded->error().kind, CompanionLaunchConfigurationError::Kind::unreadable);
        EXPECT_EQ(loaded->error().description(), description);

        // The query the permissions window makes on the GUI thread.
        CapturedLog log;
        // Starts as true, so the check below passes only if the query ran and answered false.
        bool insecure = true;
        ASSERT_TRUE(kestova::testing::returnsWithin(5s, bundle.filePath(), [&] {
            insecure = CompanionLaunchConfigurationStore::isInsecureLocalWsEnabled(bundle.bundle());
        }));
        EXPECT_FALSE(insecure);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"MacCompanionApp: failed to load bundled "
                                                        "CompanionLaunchConfiguration.json, defaulting "
                                                        "allowInsecureLocalWs=false. error=" + description});
    }
}
