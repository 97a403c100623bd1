/*
 * Turns the argument list into a CommandLine and holds the help text. parse() reads from left to
 * right and stops at the first argument it cannot accept, setting error and returning nullopt; on
 * success error is left untouched. Options may repeat and the last one wins, so "--version --help"
 * shows the help.
 */
#include "app/CommandLine.h"

#include <charconv>

namespace kestova {

std::optional<CommandLine> CommandLine::parse(const std::vector<std::string>& arguments, std::string& error) {
    CommandLine commandLine;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--headless") {
            commandLine.headless = true;
        } else if (argument == "--show-configuration") {
            commandLine.action = Action::showConfiguration;
        } else if (argument == "--version") {
            commandLine.action = Action::showVersion;
        } else if (argument == "--help" || argument == "-h") {
            commandLine.action = Action::showHelp;
        } else if (argument == "--bundle") {
            // The next argument is taken whatever it looks like: "--bundle --headless" uses
            // "--headless" as the directory.
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                error = "kestova-companion: --bundle needs a directory";
                return std::nullopt;
            }
            // Moves i past the value, or the loop would read the directory as an option.
            commandLine.bundleDirectory = arguments[++i];
        } else if (argument.rfind("--bundle=", 0) == 0 && argument.size() > 9) {
            // 9 is the length of "--bundle=". With nothing after it the argument fails the size
            // test and ends up as an unknown argument.
            commandLine.bundleDirectory = argument.substr(9);
        } else if (argument.rfind("--relaunched-from=", 0) == 0) {
            const auto text = argument.substr(18);
            int pid = 0;
            auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), pid);
            // from_chars stops at the first non-digit without a failure, so comparing end is what
            // refuses "12x"; a number too large for int sets failure. Process 1 is init, and zero
            // or less names no single process.
            if (text.empty() || failure != std::errc() || end != text.data() + text.size() || pid <= 1) {
                error = "kestova-companion: --relaunched-from needs a process id";
                return std::nullopt;
            }
            commandLine.relaunchedFrom = pid;
        } else if (argument.rfind("--action=", 0) == 0) {
            const auto action = argument.substr(9);
            // AppDelegate::activateAction() accepts the same four names, so a new action has to be
            // added there, here and in usage().
            if (action != "permissions" && action != "about" && action != "open" && action != "quit") {
                error = "kestova-companion: unknown action '" + action + "' (permissions, about, open or quit)";
                return std::nullopt;
            }
            commandLine.desktopAction = action;
        } else {
            error = "kestova-companion: unknown argument '" + argument + "' (see --help)";
            return std::nullopt;
        }
    }
    return commandLine;
}

std::string CommandLine::usage() {
    return "Usage: kestova-companion [--bundle DIR] [--headless] [--action=ACTION] [--show-configuration] [--version] [--help]\n"
           "\n"
           "Streams the microphone and system audio to the Kestova web app on this computer.\n"
           "\n"
           "  --bundle DIR  use the application bundle in DIR (Info.json, Resources/);\n"
           "                default: the bundle installed beside the executable\n"
           "  --headless    no tray icon and no windows; everything goes to the log\n"
           "  --action=ACTION\n"
           "                ask the running companion to show its permissions window\n"
           "                (permissions), its About window (about), the web app (open),\n"
           "                or to quit (quit); starts the companion first when needed\n"
           "  --show-configuration\n"
           "                print the configuration resolved from the bundle and exit\n"
           "  --version     print the version and exit\n"
           "  --help        print this text and exit\n";
}

}  // namespace kestova
