/*
 * Checks the installed desktop entry against the program's own argument parser, so that a menu
 * action cannot name an option the companion rejects. The entry is read into nested maps, the
 * action names are taken from its main group, and the command of each one is parsed as a real
 * launch would be.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/ApplicationIdentity.h"
#include "app/CommandLine.h"
#include "app/HeadlessHandOver.h"

using namespace kestova;

namespace {

// Groups of the desktop entry: "[group]" -> key -> value.
std::map<std::string, std::map<std::string, std::string>> readDesktopEntry(const std::string& path) {
    std::map<std::string, std::map<std::string, std::string>> groups;
    // A file that cannot be opened gives an empty map; the at() calls in the test then throw and
    // fail it.
    std::ifstream file(path);
    std::string group;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            // Drops both brackets: "[Desktop Entry]" has 15 characters, so 13 are taken from index
            // 1, giving "Desktop Entry".
            group = line.substr(1, line.size() - 2);
            continue;
        }
        // Splits at the first '=', so a value may contain more of them: "Exec=a --b=c" gives the
        // value "a --b=c".
        const auto equals = line.find('=');
        groups[group][line.substr(0, equals)] = line.substr(equals + 1);
    }
    return groups;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

}  // namespace

TEST(DesktopEntryTest, EveryActionStartsTheTrayApplicationWithAnActionItKnows) {
    auto entry = readDesktopEntry(KESTOVA_DESKTOP_ENTRY);
    // Stays valid while entry[...] below adds groups, because inserting into a std::map does not
    // move its elements.
    const auto& main = entry["Desktop Entry"];
    EXPECT_EQ(main.at("Icon"), kDefaultApplicationId) << "named after the application id, like its bus name";
    // Taskbars match windows to the entry by WM_CLASS, which the app sets to its id.
    EXPECT_EQ(main.at("StartupWMClass"), kDefaultApplicationId);
    EXPECT_EQ(main.at("Exec"), "kestova-companion");

    std::istringstream actions(main.at("Actions"));
    std::vector<std::string> labels;
    for (std::string action; std::getline(actions, action, ';');) {
        // Doubled separators give empty pieces: "a;;b;" reads as "a", "", "b".
        if (action.empty()) continue;
        const auto& group = entry["Desktop Action " + action];
        ASSERT_TRUE(group.count("Exec")) << action;
        labels.push_back(group.at("Name"));
        auto arguments = words(group.at("Exec"));
        ASSERT_EQ(arguments.front(), "kestova-companion") << action;
        // The parser expects arguments without the program name, just as main passes them.
        arguments.erase(arguments.begin());
        std::string error;
        auto commandLine = CommandLine::parse(arguments, error);
        ASSERT_TRUE(commandLine) << action << ": " << error;
        EXPECT_TRUE(commandLine->desktopAction) << action;
        // With a display these reach the tray application, never the lean executable.
        EXPECT_TRUE(HeadlessHandOver::wantsDesktopShell(arguments, {{"DISPLAY", ":0"}})) << action;
    }
    // Compares order as well as content, so adding, renaming or moving an action in the entry
    // means changing this list too.
    EXPECT_EQ(labels, (std::vector<std::string>{"Open App", "Permissions...", "About Kestova", "Quit Kestova"}));
}
