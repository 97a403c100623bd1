#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestova {

// What the executable was asked to do.
struct CommandLine {
    enum class Action { run, showConfiguration, showVersion, showHelp };

    Action action = Action::run;
    bool headless = false;
    std::optional<std::filesystem::path> bundleDirectory;
    // A desktop entry action for the running companion ("permissions",
    // "about", "open", "quit"); a first launch performs it once launched.
    std::optional<std::string> desktopAction;
    // Set by a relaunch: the process this one replaces, which it lets end
    // (bounded) before taking the single-instance name.
    std::optional<int> relaunchedFrom;

    // The error is one line naming the offending argument.
    static std::optional<CommandLine> parse(const std::vector<std::string>& arguments, std::string& error);
    static std::string usage();
};

}  // namespace kestova
