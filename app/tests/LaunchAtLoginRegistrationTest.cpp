/*
 * Checks how launch at login is registered by writing a desktop entry into the autostart folder
 * under XDG_CONFIG_HOME. Each test that registers first creates a ConfigHome, which redirects that
 * variable to a temporary folder, then calls registerAndLog() and compares both the files on disk
 * and the captured log. Together the tests fix when the entry is written, when it is left alone
 * (already current, switched off by the user, or a development build), and that links and failures
 * do no harm to other files. The environment variable is shared by the whole process, so
 * ConfigHome objects must not overlap across threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "app/LaunchAtLoginRegistration.h"
#include "core/Log.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/UnwritableFolder.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;
using kestova::testing::UnwritableFolder;
using kestova::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string instead of an error, so comparing with the
// expected text also catches a missing entry.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Points XDG_CONFIG_HOME at a directory for the test's duration.
struct ConfigHome {
    // Declared first, so the folder exists when the constructor body points the variable at it,
    // and is removed only after the destructor has restored the variable.
    TemporaryDirectory directory;
    // Copied into a string before the constructor calls setenv, which may invalidate the pointer
    // from getenv. The test for null is needed because a std::string cannot be built from a null
    // pointer.
    std::string previous = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ConfigHome() { setenv("XDG_CONFIG_HOME", directory.path().c_str(), 1); }
    ~ConfigHome() { setenv("XDG_CONFIG_HOME", previous.c_str(), 1); }
    // Only computes the path. The autostart folder is not created here, so tests that do not make
    // it themselves also show that registration does.
    fs::path entry() const { return directory.path() / "autostart/app.kestova.Companion.desktop"; }
};

// Comparing the whole log with just this line also proves that nothing else, such as a warning,
// was logged.
const std::string kRegistered = "MacCompanionMenuBarApp: requested launch-at-login registration (SMAppService.mainApp)";

// The bundle path lies in no build tree, so registration is not refused as it is for a development
// build.
LaunchAtLoginRegistration installed() {
    return LaunchAtLoginRegistration("app.kestova.Companion", "Kestova", "/usr/bin/kestova-companion", "/usr/share/kestova");
}

}  // namespace

TEST(LaunchAtLoginRegistrationTest, WritesTheAutostartEntryAtEveryLaunch) {
    ConfigHome config;
    CapturedLog log;
    LaunchAtLoginRegistration registration("app.kestova.Companion", "Kestova", "/usr/bin/kestova-companion",
                                           "/usr/share/kestova");
    const auto path = config.directory.path() / "autostart/app.kestova.Companion.desktop";
    EXPECT_EQ(registration.entryPath(), path);

    registration.registerAndLog();
    // The whole text is compared, so a new or reordered key needs a change here too. The path is
    // quoted in Exec but bare in TryExec.
    EXPECT_EQ(readFile(path),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kestova\n"
              "Comment=Streams the microphone and system audio to the Kestova web app\n"
              "Exec=\"/usr/bin/kestova-companion\"\n"
              "TryExec=/usr/bin/kestova-companion\n"
              "Icon=app.kestova.Companion\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");

    // Again, over an entry of an older installation: rewritten, no
    // leftovers, logged each time.
    std::ofstream(path) << "[Desktop Entry]\nExec=/opt/old/kestova-companion\nX-GNOME-Autostart-enabled=true\n";
    registration.registerAndLog();
    EXPECT_NE(readFile(path).find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
    // A default-constructed directory_iterator is the end, so the distance is the number of items
    // in the folder; 1 leaves room for the entry alone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: requested launch-at-login registration (SMAppService.mainApp)"), 2u);
}

TEST(LaunchAtLoginRegistrationTest, AFirstEntryAppearsWholeAndAnUnchangedOneIsLeftInPlace) {
    ConfigHome config;
    CapturedLog log;
    const auto registration = installed();
    registration.registerAndLog();
    EXPECT_EQ(readFile(config.entry()), registration.entryText());
    EXPECT_EQ(std::distance(fs::directory_iterator(config.entry().parent_path()), {}), 1);
    struct stat first {};
    ASSERT_EQ(::stat(config.entry().c_str(), &first), 0);
    // One link means that no second name, such as a temporary one used while writing, still points
    // at the file.
    EXPECT_EQ(first.st_nlink, 1u);

    // The next launch finds its own text there: the same file stays.
    registration.registerAndLog();
    struct stat second {};
    ASSERT_EQ(::stat(config.entry().c_str(), &second), 0);
    // An equal inode number shows that the file was left in place. Writing a new file and renaming
    // it over the old one would give another inode, even with identical text.
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(readFile(config.entry()), registration.entryText());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{kRegistered, kRegistered}));
}

TEST(LaunchAtLoginRegistrationTest, QuotesAndEscapesAnInstalledPathWithSpecialCharacters) {
    struct Case {
        std::string executable;
        std::string exec;
        std::string tryExec;
    };
    // Exec is escaped twice: inside the quotes a backslash goes before $, `, " and \, and then
    // each backslash is doubled for the file format. So $HOME becomes \\$HOME, and a single
    // backslash becomes four. A percent sign is doubled in Exec because a single one starts a
    // field code. TryExec is a plain path, where only the backslash is doubled and 100% stays as
    // it is.
    const std::vector<Case> cases = {
        {"/opt/My Apps/kestova-companion", "Exec=\"/opt/My Apps/kestova-companion\"",
         "TryExec=/opt/My Apps/kestova-companion"},
        {"/opt/100%/k", "Exec=\"/opt/100%%/k\"", "TryExec=/opt/100%/k"},
        {"/opt/$HOME`x`/k", "Exec=\"/opt/\\\\$HOME\\\\`x\\\\`/k\"", "TryExec=/opt/$HOME`x`/k"},
        {"/opt/back\\slash/\"q\"", "Exec=\"/opt/back\\\\\\\\slash/\\\\\"q\\\\\"\"", "TryExec=/opt/back\\\\slash/\"q\""},
    };
    for (const auto& c : cases) {
        const auto text = LaunchAtLoginRegistration("app.kestova.Companion", "Kestova", c.executable, "/opt").entryText();
        // The added newline makes the value end where expected. "Exec=" also occurs inside
        // "TryExec=", but the opening quote in the expected text keeps the two apart.
        EXPECT_NE(text.find(c.exec + "\n"), std::string::npos) << c.executable << "\n" << text;
        EXPECT_NE(text.find(c.tryExec + "\n"), std::string::npos) << c.executable << "\n" << text;
    }
}

TEST(LaunchAtLoginRegistrationTest, AFailureIsOnlyLogged) {
    ConfigHome config;
    CapturedLog log;
    // A file where the autostart directory should be.
    std::ofstream(config.directory.path() / "autostart") << "not a directory";
    LaunchAtLoginRegistration registration("app.kestova.Companion", "Kestova", "/usr/bin/kestova-companion",
                                           "/usr/share/kestova");
    registration.registerAndLog();
    auto lines = log.linesContaining("MacCompanionMenuBarApp: failed to register launch-at-login: ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
    // Only the path is required in the message; the wording of the system error is left open.
    EXPECT_NE(lines[0].find(config.directory.path().string() + "/autostart"), std::string::npos) << lines[0];
}

TEST(LaunchAtLoginRegistrationTest, AnEntryTheUserSwitchedOffIsLeftAsItIs) {
    struct Case {
        std::string entry;
        bool switchedOff;
    };
    // Either Hidden=true or X-GNOME-Autostart-enabled=false switches the entry off, but only
    // within the [Desktop Entry] group: the same Hidden=true under [Desktop Action about] does not
    // count. Blanks around key and value and a carriage return at the line end are ignored, so "
    // Hidden = true  " counts. Keys must match in full, so X-Hidden does not, and NoDisplay has no
    // say.
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nType=Application\nExec=\"/usr/bin/kestova-companion\"\nHidden=true\n", true},
        {"[Desktop Entry]\nExec=\"/usr/bin/kestova-companion\"\nX-GNOME-Autostart-enabled=false\n", true},
        {"# written by the startup settings\n[Desktop Entry]\n  Hidden = true  \n", true},
        {"[Desktop Entry]\r\nX-GNOME-Autostart-enabled=false\r\n", true},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", false},
        {"[Desktop Entry]\nExec=kestova\n[Desktop Action about]\nHidden=true\n", false},
        {"[Desktop Entry]\nX-Hidden=true\nNoDisplay=true\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(LaunchAtLoginRegistration::isSwitchedOff(c.entry), c.switchedOff);
        // A new folder for each case, so no entry from the case before is found.
        ConfigHome config;
        writeFile(config.entry(), c.entry);
        CapturedLog log;
        installed().registerAndLog();
        if (c.switchedOff) {
            // The user's text must survive unchanged, down to its blanks and line ends.
            EXPECT_EQ(readFile(config.entry()), c.entry);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"MacCompanionMenuBarApp: launch at login is switched off in " +
                                                            config.entry().string() + "; left as it is"});
        } else {
            // An entry that is not switched off is replaced as a whole, not merged: the extra
            // [Desktop Action about] group is gone afterwards.
            EXPECT_EQ(readFile(config.entry()), installed().entryText());
            EXPECT_EQ(log.lines(), std::vector<std::string>{kRegistered});
        }
    }
}

TEST(LaunchAtLoginRegistrationTest, ALinkAtTheEntryPathIsReplacedAndItsTargetLeftAlone) {
    ConfigHome config;
    TemporaryDirectory elsewhere;
    struct Target {
        std::string text;
        // Another user's file is not the user's entry, whatever it says.
        bool otherUsers;
    };
    // This target belongs to the user but is no switched-off entry, so the link to it is still
    // replaced.
    std::vector<Target> targets = {{"precious data\n", false}};
    // Giving a file to another user needs root, so this case is added only then. Its text would
    // count as switched off if the file were the user's own; here it must be ignored and the entry
    // written.
    if (geteuid() == 0) targets.push_back({"[Desktop Entry]\nHidden=true\n", true});
    for (const auto& [target, otherUsers] : targets) {
        SCOPED_TRACE(target);
        writeFile(elsewhere.path() / "victim", target);
        if (otherUsers) {
            ASSERT_EQ(chown((elsewhere.path() / "victim").c_str(), 65534, 65534), 0);
        }
        fs::create_directories(config.entry().parent_path());
        // The previous round left a regular file here, and create_symlink fails if the name is
        // taken. Removing a missing file is no error, so the first round passes too.
        fs::remove(config.entry());
        fs::create_symlink(elsewhere.path() / "victim", config.entry());
        CapturedLog log;
        installed().registerAndLog();
        // Writing through the link would have changed this file; the link itself has to be
        // replaced instead.
        EXPECT_EQ(readFile(elsewhere.path() / "victim"), target);
        EXPECT_FALSE(fs::is_symlink(config.entry()));
        EXPECT_EQ(readFile(config.entry()), installed().entryText());
        EXPECT_EQ(log.lines(), std::vector<std::string>{kRegistered});
    }
}

// Dotfile managers keep the entry as a link to a file of the user's: a
// switch-off there is read through the link, and the link stays.
TEST(LaunchAtLoginRegistrationTest, ALinkToTheUsersOwnSwitchedOffEntryIsKeptAndNothingIsWritten) {
    ConfigHome config;
    TemporaryDirectory dotfiles;
    const std::string text = "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/kestova-companion\"\nHidden=true\n";
    writeFile(dotfiles.path() / "autostart/kestova.desktop", text);
    fs::create_directories(config.entry().parent_path());
    // Relative, as dotfile managers often write it, and through a second link.
    fs::create_symlink(dotfiles.path() / "autostart/kestova.desktop", dotfiles.path() / "current");
    fs::create_symlink(fs::relative(dotfiles.path() / "current", config.entry().parent_path()), config.entry());
    CapturedLog log;
    installed().registerAndLog();
    EXPECT_TRUE(fs::is_symlink(config.entry()));
    EXPECT_EQ(readFile(dotfiles.path() / "autostart/kestova.desktop"), text);
    std::vector<fs::path> inAutostart;
    for (const auto& item : fs::directory_iterator(config.entry().parent_path())) inAutostart.push_back(item.path());
    // Comparing the full listing shows that the link is the only item, with no temporary file
    // beside it.
    EXPECT_EQ(inAutostart, std::vector<fs::path>{config.entry()});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"MacCompanionMenuBarApp: launch at login is switched off in " +
                                                    config.entry().string() + "; left as it is"});
}

TEST(LaunchAtLoginRegistrationTest, LinksPlantedAtTemporaryNamesAreNeverOpened) {
    ConfigHome config;
    TemporaryDirectory elsewhere;
    writeFile(elsewhere.path() / "victim", "precious data\n");
    const auto autostart = config.entry().parent_path();
    fs::create_directories(autostart);
    // The names an earlier scheme used: the entry plus ".tmp-" and a process id.
    std::vector<fs::path> planted;
    // Covers this process's own id, the next one and 1. A temporary name built from the process id
    // would meet the first of these links, and opening it for writing would overwrite the victim.
    for (pid_t pid : {::getpid(), ::getpid() + 1, 1}) {
        planted.push_back(autostart / ("app.kestova.Companion.desktop.tmp-" + std::to_string(pid)));
        fs::create_symlink(elsewhere.path() / "victim", planted.back());
    }
    CapturedLog log;
    installed().registerAndLog();
    EXPECT_EQ(readFile(elsewhere.path() / "victim"), "precious data\n");
    EXPECT_EQ(readFile(config.entry()), installed().entryText());
    EXPECT_EQ(log.lines(), std::vector<std::string>{kRegistered});
    // Nothing left behind but the entry and what was planted.
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(autostart)) {
        ++count;
        // symlink_status() looks at the link itself; status() would follow it and report the
        // victim's regular file.
        EXPECT_TRUE(item.path() == config.entry() || fs::is_symlink(item.symlink_status())) << item.path();
    }
    // Three planted links and the entry make four, so the links were not removed either.
    EXPECT_EQ(count, planted.size() + 1);
}

TEST(LaunchAtLoginRegistrationTest, ADevelopmentBuildRegistersNothing) {
    ConfigHome config;
    TemporaryDirectory source;
    const auto build = source.path() / "build";
    // This file is what marks the folder as a build tree. The "installed" folder lies beside it
    // under the same parent and has none.
    writeFile(build / "CMakeCache.txt", "# This is the CMakeCache file.\n");
    writeFile(build / "share/kestova/Info.json", "{}");
    writeFile(source.path() / "installed/share/kestova/Info.json", "{}");
    // The search goes upwards from the bundle: share/kestova lies two levels below the marker. A
    // trailing slash makes no difference, and the build folder itself counts as its own tree.
    EXPECT_EQ(LaunchAtLoginRegistration::buildTreeOf(build / "share/kestova"), build);
    EXPECT_EQ(LaunchAtLoginRegistration::buildTreeOf(build / "share/kestova/"), build);
    EXPECT_EQ(LaunchAtLoginRegistration::buildTreeOf(build), build);
    EXPECT_EQ(LaunchAtLoginRegistration::buildTreeOf(source.path() / "installed/share/kestova"), std::nullopt);
    EXPECT_EQ(LaunchAtLoginRegistration::buildTreeOf("/usr/share/kestova"), std::nullopt);

    CapturedLog log;
    LaunchAtLoginRegistration("app.kestova.Companion", "Kestova", build / "bin/kestova-companion",
                              build / "share/kestova")
        .registerAndLog();
    // Not even the autostart folder may be created, so the decision has to come before any change
    // on disk.
    EXPECT_FALSE(fs::exists(config.entry().parent_path()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "MacCompanionMenuBarApp: launch at login not registered for a development build: the "
                               "bundle " + (build / "share/kestova").string() + " lies in the build tree " +
                               build.string()});

    // The same executable with a bundle elsewhere (as the desktop tests run it) registers.
    LaunchAtLoginRegistration("app.kestova.Companion", "Kestova", build / "bin/kestova-companion",
                              source.path() / "installed/share/kestova")
        .registerAndLog();
    EXPECT_TRUE(fs::exists(config.entry()));
}

TEST(LaunchAtLoginRegistrationTest, AnUnwritableAutostartDirectoryIsOneLogLine) {
    ConfigHome config;
    const auto autostart = config.entry().parent_path();
    fs::create_directories(autostart);
    CapturedLog log;
    {
        // The inner block destroys this helper before the folder is inspected at the end of the
        // test.
        UnwritableFolder refusing(autostart);
        // Where new files cannot be refused, registration would succeed and the expected failure
        // never appear, so the test is skipped. GTEST_SKIP returns from the test at once.
        if (!refusing.isActive()) GTEST_SKIP() << "no way to make a folder refuse new files here";
        installed().registerAndLog();
        // The reason is taken from the helper, so the expected text follows the way in which the
        // folder was made to refuse.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"MacCompanionMenuBarApp: failed to register launch-at-login: "
                                                        "cannot create a file in " + autostart.string() + ": " +
                                                        UnwritableFolder::refusalReason()});
    }
    // The failed attempt must leave no partly written or temporary file.
    EXPECT_TRUE(fs::is_empty(autostart));
}
