/*
 * Checks which argument lists the parser turns into a command line and which it refuses with a
 * message, in both the separate and the joined form of a flag's value.
 */
#include <gtest/gtest.h>

#include "app/CommandLine.h"

using namespace kestova;

TEST(CommandLineTest, ParsesTheKnownFlagsAndRefusesAnythingElse) {
    std::string error;
    auto headless = CommandLine::parse({"--headless", "--bundle", "/opt/b"}, error);
    ASSERT_TRUE(headless);
    EXPECT_TRUE(headless->headless);
    EXPECT_EQ(headless->bundleDirectory, "/opt/b");
    EXPECT_EQ(headless->action, CommandLine::Action::run);

    EXPECT_EQ(CommandLine::parse({"--bundle=/x", "--version"}, error)->action, CommandLine::Action::showVersion);
    EXPECT_EQ(CommandLine::parse({"--help"}, error)->action, CommandLine::Action::showHelp);
    // No arguments at all is valid; the directory stays empty and the caller picks its default.
    EXPECT_FALSE(CommandLine::parse({}, error)->bundleDirectory);

    auto relaunched = CommandLine::parse({"--relaunched-from=4242", "--action=about"}, error);
    ASSERT_TRUE(relaunched) << error;
    EXPECT_EQ(relaunched->relaunchedFrom, 4242);
    EXPECT_EQ(relaunched->desktopAction, "about");
    EXPECT_EQ(relaunched->action, CommandLine::Action::run);

    // A flag needs a complete, valid value: 4242 above is accepted as a process number, while 12x,
    // 1, -5 and an empty value are refused.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--bogus"}, {"--bundle"}, {"headless"}, {"--bundle="}, {"--action=format"},
          {"--action="}, {"--relaunched-from="}, {"--relaunched-from=12x"}, {"--relaunched-from=1"},
          {"--relaunched-from=-5"}}) {
        // Cleared each round, so a message left from the previous case cannot pass for a new one.
        error.clear();
        EXPECT_FALSE(CommandLine::parse(bad, error)) << bad[0];
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(error.empty());
    }
}
