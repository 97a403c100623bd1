/*
 * Works out the user's directories from environment variables, with the password database, the
 * temporary directory and user-dirs.dirs as further sources. The data, configuration and desktop
 * lookups build on home() and end in a default, while runtimeDirectory() can fail because it
 * creates and checks a directory.
 */
#include "platform/XdgPaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <pwd.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "platform/RegularFileReader.h"

namespace kestova::XdgPaths {

namespace {

// Unset, empty and relative values all end in the fallback: "data" is ignored, "/srv/data" is
// used.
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

Expected<std::filesystem::path, std::string> runtimeDirectory() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && *value == '/') return std::filesystem::path(value);

    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    const auto directory = temporary / ("kestova-" + std::to_string(::geteuid()));
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return Unexpected{"cannot create " + directory.string() + ": " + std::strerror(errno)};
    }
    // Judged by what was opened, never by the name: a link is refused here.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message could change errno.
        const int openError = errno;
        if (openError == ELOOP || openError == ENOTDIR) {
            return Unexpected{directory.string() + " is not a directory of its own (a link or a file is there)"};
        }
        return Unexpected{"cannot open " + directory.string() + ": " + std::strerror(openError)};
    }
    // fstat and fchmod act on the open descriptor, so the directory that was checked is the one
    // changed, even if the name is replaced meanwhile.
    struct stat status {};
    std::string problem;
    if (::fstat(fd, &status) != 0) {
        problem = "cannot examine " + directory.string() + ": " + std::strerror(errno);
    } else if (status.st_uid != ::geteuid()) {
        // Ownership is settled before the mode is touched. For our own directory with mode 0755,
        // 0755 & 077 is 055, so it is tightened to 0700.
        problem = directory.string() + " belongs to another user (uid " + std::to_string(status.st_uid) + ")";
    } else if ((status.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        problem = "cannot make " + directory.string() + " private: " + std::strerror(errno);
    }
    ::close(fd);
    if (!problem.empty()) return Unexpected{problem};
    return directory;
}

std::filesystem::path desktopDirectory() {
    // Lines look like: XDG_DESKTOP_DIR="$HOME/Desktop"
    // A stray directory, FIFO or huge file there reads as no setting.
    auto text = RegularFileReader::read(configHome() / "user-dirs.dirs");
    std::istringstream dirs(text ? *text : std::string());
    std::string line;
    const std::string prefix = "XDG_DESKTOP_DIR=\"";
    while (std::getline(dirs, line)) {
        // The prefix itself ends in a quote, so a line of just these 17 characters would pass the
        // back() test; the length check stops it before 17 - 17 - 1 wraps around below.
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // Six characters take the slash along: "$HOME/Desktop" leaves "Desktop". Joining a path
        // that begins with a slash would discard home().
        if (value.rfind("$HOME/", 0) == 0) return home() / value.substr(6);
        if (value == "$HOME") return home();
        if (!value.empty() && value.front() == '/') return value;
    }
    return home() / "Desktop";
}

}  // namespace kestova::XdgPaths
