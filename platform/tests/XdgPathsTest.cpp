/*
 * Sets the XDG variables and user-dirs.dirs to various values and checks which directories
 * XdgPaths derives from them. A TemporaryHome supplies the starting environment, and
 * ScopedEnvironmentVariable objects override single variables on top of it, so the home has to be
 * created first. The last two tests cover the directory made under TMPDIR when XDG_RUNTIME_DIR is
 * unset: its mode, its owner and what is refused in its place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/XdgPaths.h"
#include "testsupport/TemporaryHome.h"

using namespace kestova;
using kestova::testing::ScopedEnvironmentVariable;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TemporaryHome;
using kestova::testing::writeFile;

TEST(XdgPathsTest, FollowsTheEnvironmentWithTheStandardFallbacks) {
    TemporaryHome home;
    EXPECT_EQ(XdgPaths::home(), home.home());
    EXPECT_EQ(XdgPaths::dataHome(), home.dataHome());
    auto runtime = XdgPaths::runtimeDirectory();
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(*runtime, home.runtimeDir());
    {
        // Each override sits in a block of its own, so it has ended before the next one begins.
        ScopedEnvironmentVariable unset("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(XdgPaths::dataHome(), home.home() / ".local/share");
    }
    {
        // A relative value counts as unset: the fallback comes back, not a path under the working
        // directory.
        ScopedEnvironmentVariable relative("XDG_DATA_HOME", "relative/dir");
        EXPECT_EQ(XdgPaths::dataHome(), home.home() / ".local/share");
    }
}

TEST(XdgPathsTest, DesktopComesFromUserDirsOrDefaultsToDesktop) {
    TemporaryHome home;
    EXPECT_EQ(XdgPaths::desktopDirectory(), home.home() / "Desktop");
    // The comment line is skipped and $HOME is expanded; the absolute path further down is taken
    // as it stands.
    writeFile(home.configHome() / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(XdgPaths::desktopDirectory(), home.home() / "Schreibtisch");
    writeFile(home.configHome() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
    EXPECT_EQ(XdgPaths::desktopDirectory(), "/srv/desk");
}

TEST(XdgPathsTest, WithoutARuntimeDirectoryAPrivateOneOfOurOwnStandsIn) {
    TemporaryHome home;
    TemporaryDirectory temporary;
    ScopedEnvironmentVariable unset("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    const auto expected = temporary.path() / ("kestova-" + std::to_string(::geteuid()));

    auto made = XdgPaths::runtimeDirectory();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, expected);
    struct stat status {};
    // lstat does not follow links, so a link to a good directory would fail the next check.
    ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear too.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());

    // Ours but opened up: closed again.
    ::chmod(expected.c_str(), 0755);
    ASSERT_TRUE(XdgPaths::runtimeDirectory());
    ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(XdgPathsTest, APrivateRuntimeDirectoryThatIsNotOursIsRefused) {
    TemporaryHome home;
    TemporaryDirectory temporary;
    TemporaryDirectory elsewhere;
    ScopedEnvironmentVariable unset("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    const auto path = temporary.path() / ("kestova-" + std::to_string(::geteuid()));
    // Any uid but our own will do; the second number is for a run as 65534 itself.
    const uid_t stranger = ::geteuid() == 65534 ? 65533 : 65534;

    struct Case {
        std::string name;
        std::function<bool()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a link to a directory of ours",
         [&] { return ::symlink(elsewhere.path().c_str(), path.c_str()) == 0; },
         path.string() + " is not a directory of its own (a link or a file is there)"},
        {"a file", [&] { writeFile(path, "x"); return true; },
         path.string() + " is not a directory of its own (a link or a file is there)"},
        {"another user's directory",
         [&] { return ::mkdir(path.c_str(), 0777) == 0 && ::chown(path.c_str(), stranger, stranger) == 0; },
         path.string() + " belongs to another user (uid " + std::to_string(stranger) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. For the link this removes the link and not its
        // target.
        std::filesystem::remove_all(path);
        if (!c.arrange()) GTEST_SKIP() << "cannot arrange " << c.name << " here (chown needs the superuser)";
        auto refused = XdgPaths::runtimeDirectory();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    // The refused link must not have led to anything being written behind it.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}
