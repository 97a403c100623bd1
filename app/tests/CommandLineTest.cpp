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
    EXPECT_FALSE(CommandLine::parse({}, error)->bundleDirectory);

    for (std::vector<std::string> bad : {std::vector<std::string>{"--bogus"}, {"--bundle"}, {"headless"}, {"--bundle="}}) {
        error.clear();
        EXPECT_FALSE(CommandLine::parse(bad, error)) << bad[0];
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(error.empty());
    }
}
