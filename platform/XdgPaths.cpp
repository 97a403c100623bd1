#include "platform/XdgPaths.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace kestova::XdgPaths {

namespace {

std::filesystem::path absoluteFromEnvironment(const char* name, const std::filesystem::path& fallback) {
    const char* value = std::getenv(name);
    // The XDG base directory rules ignore relative values.
    if (value && *value == '/') return value;
    return fallback;
}

}  // namespace

std::filesystem::path home() {
    if (const char* value = std::getenv("HOME"); value && *value) return value;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path dataHome() {
    return absoluteFromEnvironment("XDG_DATA_HOME", home() / ".local/share");
}

std::filesystem::path configHome() {
    return absoluteFromEnvironment("XDG_CONFIG_HOME", home() / ".config");
}

std::filesystem::path runtimeDirectory() {
    return absoluteFromEnvironment("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path());
}

std::filesystem::path desktopDirectory() {
    // Lines look like: XDG_DESKTOP_DIR="$HOME/Desktop"
    std::ifstream dirs(configHome() / "user-dirs.dirs");
    std::string line;
    const std::string prefix = "XDG_DESKTOP_DIR=\"";
    while (std::getline(dirs, line)) {
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.rfind("$HOME/", 0) == 0) return home() / value.substr(6);
        if (value == "$HOME") return home();
        if (!value.empty() && value.front() == '/') return value;
    }
    return home() / "Desktop";
}

}  // namespace kestova::XdgPaths
