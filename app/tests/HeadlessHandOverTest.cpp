/*
 * Checks when the front-end keeps the desktop shell and when it hands over to the lean executable.
 * The first test feeds argument lists and environments straight to wantsDesktopShell; the second
 * starts the real front-end and reads the loader's trace to see which libraries came in before and
 * after the hand-over.
 */
#include <gtest/gtest.h>

#include "app/HeadlessHandOver.h"
#include "platform/ChildProcess.h"

using namespace kestova;

TEST(HeadlessHandOverTest, OnlyAPlainRunOnADisplayKeepsTheDesktopShell) {
    const std::map<std::string, std::string> x11 = {{"DISPLAY", ":1"}};
    const std::map<std::string, std::string> wayland = {{"WAYLAND_DISPLAY", "wayland-0"}};
    // A DISPLAY that is set but empty has to count as no display.
    const std::map<std::string, std::string> none = {{"DISPLAY", ""}, {"HOME", "/home/t"}};
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        bool desktop;
    };
    const std::vector<Case> cases = {
        {{}, x11, true},
        {{}, wayland, true},
        {{"--bundle", "/opt/kestova"}, x11, true},
        {{"--action=about"}, wayland, true},
        {{}, none, false},
        {{"--headless"}, x11, false},
        {{"--show-configuration"}, x11, false},
        {{"--version"}, x11, false},
        {{"--help"}, wayland, false},
        {{"--frobnicate"}, x11, false},
        {{"--action=format-disk"}, x11, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& argument : c.arguments) joined += argument + " ";
        EXPECT_EQ(HeadlessHandOver::wantsDesktopShell(c.arguments, c.environment), c.desktop) << joined;
    }
}

// DISPLAY is set for the child, so the hand-over must come from the arguments and not from a
// missing display.
TEST(HeadlessHandOverTest, AHeadlessRunOfTheFrontEndEndsUpInTheLeanExecutableWithoutQt) {
    // The dynamic loader's trace shows every library each program image
    // loads: the front-end's (with Qt), then, after the exec, the lean one's.
    auto result = ChildProcess::run("/usr/bin/env", {"LD_DEBUG=files", "DISPLAY=:0", KESTOVA_EXECUTABLE, "--headless",
                                                     "--bundle", "/nonexistent-kestova-bundle", "--show-configuration"});
    ASSERT_TRUE(result) << result.error();
    const std::string& trace = result->standardError;
    // With LD_DEBUG=files glibc names the image that asked for each library, so the first such
    // line for the lean path marks where its loading begins.
    const auto leanFirst = trace.find(std::string("needed by ") + KESTOVA_LEAN_EXECUTABLE);
    ASSERT_NE(leanFirst, std::string::npos) << "the lean executable never started:\n" << trace.substr(0, 4000);
    // Everything the lean image loads comes after the front-end's loads.
    const auto frontEndQt = trace.find("libQt6Core");
    // Finding Qt in the front-end's part shows that the trace would reveal it, which gives the
    // absence check below its meaning.
    ASSERT_NE(frontEndQt, std::string::npos);
    EXPECT_LT(frontEndQt, leanFirst);
    EXPECT_EQ(trace.find("libQt6", leanFirst), std::string::npos) << trace.substr(leanFirst, 4000);
}
