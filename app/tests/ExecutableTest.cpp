/*
 * Runs the built companion binary as a child process and checks what a user would see: exit
 * status, standard output and standard error. Most tests write an Info.json into a temporary
 * bundle and pass its folder with --bundle, so the settings come from that file. Exit status 1
 * stands for a bad configuration and 2 for a bad command line.
 */
#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;

namespace {

ChildProcessResult runCompanion(const std::vector<std::string>& arguments) {
    auto result = ChildProcess::run(KESTOVA_EXECUTABLE, arguments);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The error is
    // streamed only when the run failed, and the caller then compares a default result.
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ChildProcessResult{};
}

}  // namespace

TEST(ExecutableTest, PrintsTheResolvedConfiguration) {
    TemporaryDirectory bundle;
    // The audio dump is set by the string "yes", not a JSON boolean, and must still read as on.
    // The file says nothing of input volume or echo cancellation, yet both must be printed.
    writeFile(bundle.path() / "Info.json",
              R"({"KestovaEnvironment":"local","DesktopPairValidateAllowHttp":true,"CompanionEnableAudioDump":"yes"})");
    auto result = runCompanion({"--bundle", bundle.path().string(), "--show-configuration"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_NE(result.standardOutput.find("insecure local mode: off\n"), std::string::npos);
    EXPECT_NE(result.standardOutput.find("audio dump: on\n"), std::string::npos);
    EXPECT_NE(result.standardOutput.find("minimum input volume: 75%\n"), std::string::npos);
    EXPECT_NE(result.standardOutput.find("echo cancellation: on\n"), std::string::npos);
    EXPECT_NE(result.standardOutput.find("pairing validation URL: http://localhost:7009/api/desktop-pair/validate\n"),
              std::string::npos);
}

TEST(ExecutableTest, ConfigurationErrorsExitWithStatusOneAndTheirText) {
    TemporaryDirectory bundle;
    writeFile(bundle.path() / "Info.json", R"({"KestovaEnvironment":"Staging"})");
    auto shown = runCompanion({"--show-configuration", "--bundle", bundle.path().string()});
    EXPECT_EQ(shown.exitStatus, 1);
    EXPECT_EQ(shown.standardError, "Kestova has an invalid Kestova environment configuration: Staging\n");

    // The headless companion logs the failure and ends with its text.
    auto headless = runCompanion({"--headless", "--bundle", bundle.path().string()});
    EXPECT_EQ(headless.exitStatus, 1);
    EXPECT_NE(headless.standardError.find("MacCompanionMenuBarApp: failed to load trusted backend configuration: "
                                          "Kestova has an invalid Kestova environment configuration: Staging\n"),
              std::string::npos);
    // The leading newline demands that the text stand on a line of its own after the log line,
    // which contains the same words.
    EXPECT_TRUE(headless.standardError.ends_with("\nKestova has an invalid Kestova environment configuration: Staging\n"));
}

TEST(ExecutableTest, UnknownFlagsExitWithStatusTwo) {
    auto result = runCompanion({"--frobnicate"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardError, "kestova-companion: unknown argument '--frobnicate' (see --help)\n");
    EXPECT_EQ(runCompanion({"--version"}).exitStatus, 0);
}

TEST(ExecutableTest, BuildTreeCarriesADevelopmentBundleBesideTheBinary) {
    // Without --bundle the program has to find the bundle folder by itself.
    auto result = runCompanion({"--show-configuration"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_NE(result.standardOutput.find("/share/kestova\n"), std::string::npos);
}
