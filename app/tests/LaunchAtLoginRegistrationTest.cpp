#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "app/LaunchAtLoginRegistration.h"
#include "core/Log.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using kestova::testing::TemporaryDirectory;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Points XDG_CONFIG_HOME at a directory for the test's duration.
struct ConfigHome {
    TemporaryDirectory directory;
    std::string previous = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ConfigHome() { setenv("XDG_CONFIG_HOME", directory.path().c_str(), 1); }
    ~ConfigHome() { setenv("XDG_CONFIG_HOME", previous.c_str(), 1); }
};

}  // namespace

TEST(LaunchAtLoginRegistrationTest, WritesTheAutostartEntryAtEveryLaunch) {
    ConfigHome config;
    CapturedLog log;
    LaunchAtLoginRegistration registration("app.kestova.Companion", "Kestova", "/usr/bin/kestova-companion");
    const auto path = config.directory.path() / "autostart/app.kestova.Companion.desktop";
    EXPECT_EQ(registration.entryPath(), path);

    registration.registerAndLog();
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

    // Again, after the user edited it: rewritten, no leftovers, logged each time.
    std::ofstream(path) << "[Desktop Entry]\nHidden=true\n";
    registration.registerAndLog();
    EXPECT_NE(readFile(path).find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    EXPECT_EQ(log.count("MacCompanionMenuBarApp: requested launch-at-login registration (SMAppService.mainApp)"), 2u);
}

TEST(LaunchAtLoginRegistrationTest, QuotesAndEscapesAnInstalledPathWithSpecialCharacters) {
    struct Case {
        std::string executable;
        std::string exec;
        std::string tryExec;
    };
    const std::vector<Case> cases = {
        {"/opt/My Apps/kestova-companion", "Exec=\"/opt/My Apps/kestova-companion\"",
         "TryExec=/opt/My Apps/kestova-companion"},
        {"/opt/100%/k", "Exec=\"/opt/100%%/k\"", "TryExec=/opt/100%/k"},
        {"/opt/$HOME`x`/k", "Exec=\"/opt/\\\\$HOME\\\\`x\\\\`/k\"", "TryExec=/opt/$HOME`x`/k"},
        {"/opt/back\\slash/\"q\"", "Exec=\"/opt/back\\\\\\\\slash/\\\\\"q\\\\\"\"", "TryExec=/opt/back\\\\slash/\"q\""},
    };
    for (const auto& c : cases) {
        const auto text = LaunchAtLoginRegistration("app.kestova.Companion", "Kestova", c.executable).entryText();
        EXPECT_NE(text.find(c.exec + "\n"), std::string::npos) << c.executable << "\n" << text;
        EXPECT_NE(text.find(c.tryExec + "\n"), std::string::npos) << c.executable << "\n" << text;
    }
}

TEST(LaunchAtLoginRegistrationTest, AFailureIsOnlyLogged) {
    ConfigHome config;
    CapturedLog log;
    // A file where the autostart directory should be.
    std::ofstream(config.directory.path() / "autostart") << "not a directory";
    LaunchAtLoginRegistration registration("app.kestova.Companion", "Kestova", "/usr/bin/kestova-companion");
    registration.registerAndLog();
    auto lines = log.linesContaining("MacCompanionMenuBarApp: failed to register launch-at-login: ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find(config.directory.path().string() + "/autostart"), std::string::npos) << lines[0];
}
