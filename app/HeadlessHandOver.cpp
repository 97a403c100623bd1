/*
 * Tells from a command line and an environment map whether the tray application is wanted, and can
 * replace the process with the executable beside it. currentEnvironment supplies the map that
 * wantsDesktopShell tests. A successful exec runs no destructors, so nothing that needs orderly
 * teardown should exist by then.
 */
#include "app/HeadlessHandOver.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "app/CommandLine.h"

extern char** environ;

namespace kestova::HeadlessHandOver {

namespace {

bool isSet(const std::map<std::string, std::string>& environment, const std::string& name) {
    auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
}

}  // namespace

bool hasDisplay(const std::map<std::string, std::string>& environment) {
    return isSet(environment, "DISPLAY") || isSet(environment, "WAYLAND_DISPLAY");
}

bool wantsDesktopShell(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
    std::string error;
    auto commandLine = CommandLine::parse(arguments, error);
    if (!commandLine || commandLine->action != CommandLine::Action::run || commandLine->headless) {
        return false;
    }
    return hasDisplay(environment);
}

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        // Splits at the first equals sign, so A=b=c gives A the value b=c; of duplicate names,
        // emplace keeps the first.
        auto equals = text.find('=');
        if (equals != std::string::npos) result.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return result;
}

std::filesystem::path leanExecutablePath() {
    std::error_code error;
    // The link names the real file, so a front-end started through a symlink still finds its
    // neighbour.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return kLeanExecutableName;
    return self.parent_path() / kLeanExecutableName;
}

std::string execLeanExecutable(char** argv) {
    const auto path = leanExecutablePath().string();
    std::vector<char*> arguments;
    // Pointers are borrowed, so path must live until execv; argv needs its first entry, replaced
    // here, and a closing null.
    arguments.push_back(const_cast<char*>(path.c_str()));
    for (char** argument = argv + 1; *argument; ++argument) arguments.push_back(*argument);
    arguments.push_back(nullptr);
    execv(path.c_str(), arguments.data());
    return "kestova-companion: cannot start " + path + ": " + std::strerror(errno);
}

}  // namespace kestova::HeadlessHandOver
