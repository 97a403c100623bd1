#include <gtest/gtest.h>

#include "platform/XdgPaths.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::ScopedEnvironmentVariable;
using kestova::testing::TemporaryHome;
using kestova::testing::writeFile;

TEST(XdgPathsTest, FollowsTheEnvironmentWithTheStandardFallbacks) {
    TemporaryHome home;
    EXPECT_EQ(XdgPaths::home(), home.home());
    EXPECT_EQ(XdgPaths::dataHome(), home.dataHome());
    EXPECT_EQ(XdgPaths::runtimeDirectory(), home.runtimeDir());
    {
        ScopedEnvironmentVariable unset("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(XdgPaths::dataHome(), home.home() / ".local/share");
    }
    {
        ScopedEnvironmentVariable relative("XDG_DATA_HOME", "relative/dir");
        EXPECT_EQ(XdgPaths::dataHome(), home.home() / ".local/share");
    }
}

TEST(XdgPathsTest, DesktopComesFromUserDirsOrDefaultsToDesktop) {
    TemporaryHome home;
    EXPECT_EQ(XdgPaths::desktopDirectory(), home.home() / "Desktop");
    writeFile(home.configHome() / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(XdgPaths::desktopDirectory(), home.home() / "Schreibtisch");
    writeFile(home.configHome() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
    EXPECT_EQ(XdgPaths::desktopDirectory(), "/srv/desk");
}
