#include "app/LaunchAtLoginRegistration.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/Log.h"
#include "core/Text.h"
#include "core/Uuid.h"
#include "platform/RegularFileReader.h"
#include "platform/XdgPaths.h"

namespace kestova {

namespace {

// A desktop entry's string values escape the backslash (and control
// characters, which a path cannot usefully hold here).
std::string escapeString(const std::string& text) {
    // Works one character at a time, so a backslash added here is never escaped again: a\b becomes
    // a\\b.
    std::string result;
    for (char c : text) {
        switch (c) {
            case '\\': result += "\\\\"; break;
            case '\n': result += "\\n"; break;
            case '\t': result += "\\t"; break;
            case '\r': result += "\\r"; break;
            default: result += c;
        }
    }
    return result;
}

// One Exec argument: always quoted, with ", `, $ and \ escaped inside the
// quotes and % doubled (field codes), then escaped once more as a string.
std::string quoteExecArgument(const std::string& argument) {
    // The quoting layer must come first, because a reader undoes the string layer before it splits
    // the command. For a$b the quotes give "a\$b" and the string layer then gives "a\\$b"; 50%
    // becomes "50%%".
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escapeString(quoted);
}

// Owns the descriptor and closes it on every return path; a negative number means nothing is
// owned. Don't copy one, or the same number is closed twice.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A symbolic link whose final target is a regular file of this user.
bool isLinkToOwnFile(const std::filesystem::path& path) {
    struct stat link {};
    struct stat target {};
    return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid == ::geteuid() &&
           ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && target.st_uid == ::geteuid();
}

// Where nothing sits at the entry's name yet, the entry is written as an
// unnamed file of the directory and linked in whole: no temporary name is
// needed. False when that cannot be done here (no O_TMPFILE on this file
// system, no /proc, something appeared at the name): the caller then goes
// through a temporary name.
bool linkNewEntry(int directoryFd, const std::string& name, const std::string& text) {
    const FileDescriptor unnamed{::openat(directoryFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644)};
    if (unnamed.fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(unnamed.fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    // linkat never replaces what is at the name, nor follows a link there.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.fd);
    return ::linkat(AT_FDCWD, self.c_str(), directoryFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

// The executable path goes into the entry as given, so the caller must pass an absolute one.
LaunchAtLoginRegistration::LaunchAtLoginRegistration(std::string applicationId, std::string displayName,
                                                     std::filesystem::path executable,
                                                     std::filesystem::path bundleDirectory)
    : applicationId_(std::move(applicationId)),
      displayName_(std::move(displayName)),
      executable_(std::move(executable)),
      bundleDirectory_(std::move(bundleDirectory)) {}

std::filesystem::path LaunchAtLoginRegistration::entryPath() const {
    // The suffix is joined to the id as plain text before the path is built, so dots in the id
    // survive. An id starting with a slash would discard the directories before it.
    return XdgPaths::configHome() / "autostart" / (applicationId_ + ".desktop");
}

std::string LaunchAtLoginRegistration::entryText() const {
    // Exec is a command line and needs the argument quoting; TryExec holds a single path and gets
    // only the string escaping.
    const std::string path = executable_.string();
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + escapeString(displayName_) + "\n"
           "Comment=Streams the microphone and system audio to the " + escapeString(displayName_) + " web app\n"
           "Exec=" + quoteExecArgument(path) + "\n"
           "TryExec=" + escapeString(path) + "\n"
           "Icon=" + escapeString(applicationId_) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::filesystem::path> LaunchAtLoginRegistration::buildTreeOf(const std::filesystem::path& start) {
    std::error_code error;
    auto directory = std::filesystem::absolute(start, error).lexically_normal();
    if (error) return std::nullopt;
    // A trailing slash leaves an empty file name, and the first step up would then only remove the
    // slash.
    if (!directory.has_filename()) directory = directory.parent_path();
    while (true) {
        // Tests the directory itself before its parents, up to and including the root. From
        // /w/build/share/kestova it tries that, then /w/build/share, then /w/build. A lookup error
        // counts as no marker and the climb goes on.
        if (std::filesystem::exists(directory / "CMakeCache.txt", error)) return directory;
        if (directory == directory.root_path() || !directory.has_relative_path()) return std::nullopt;
        directory = directory.parent_path();
    }
}

bool LaunchAtLoginRegistration::isSwitchedOff(std::string_view entryText) {
    bool inMainGroup = false;
    std::size_t start = 0;
    // Equality is allowed so that empty text or text ending in a newline gets one last, empty
    // line; end + 1 then passes the size and ends the loop.
    while (start <= entryText.size()) {
        auto end = entryText.find('\n', start);
        if (end == std::string_view::npos) end = entryText.size();
        const auto line = trimWhitespaceAndNewlines(entryText.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Keys count only inside this exact group, so Hidden=true under another heading is
            // ignored.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos) continue;
        const auto key = trimWhitespaceAndNewlines(line.substr(0, equals));
        const auto value = asciiLowercase(trimWhitespaceAndNewlines(line.substr(equals + 1)));
        // The value was lowercased, so True matches too, while the key must match exactly. The
        // first "off" decides; later lines cannot undo it.
        if (key == "Hidden" && (value == "true" || value == "1")) return true;
        if (key == "X-GNOME-Autostart-enabled" && (value == "false" || value == "0")) return true;
    }
    return false;
}

Expected<LaunchAtLoginRegistration::Outcome, std::string> LaunchAtLoginRegistration::write() const {
    if (buildTreeOf(bundleDirectory_)) return Outcome::developmentBuild;

    const auto path = entryPath();
    // The user's own entry may say "off", also through a link to a file of
    // theirs (as dotfile managers keep it): then the link stays and nothing
    // is written. Any other link is not the user's entry and gets replaced
    // below.
    const auto text = entryText();
    if (auto existing = RegularFileReader::read(path, RegularFileReader::Links::refuse)) {
        if (isSwitchedOff(*existing)) return Outcome::leftSwitchedOff;
        // Already this installation's entry: written at an earlier launch.
        if (*existing == text) return Outcome::registered;
    } else if (isLinkToOwnFile(path)) {
        if (auto linked = RegularFileReader::read(path, RegularFileReader::Links::follow); linked && isSwitchedOff(*linked)) {
            return Outcome::leftSwitchedOff;
        }
    }

    const auto directory = path.parent_path();
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return Unexpected{"cannot create " + directory.string() + ": " + error.message()};
    const FileDescriptor directoryFd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directoryFd.fd < 0) return Unexpected{"cannot open " + directory.string() + ": " + std::strerror(errno)};
    struct stat entryStatus {};
    if (::fstatat(directoryFd.fd, path.filename().c_str(), &entryStatus, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
        linkNewEntry(directoryFd.fd, path.filename().string(), text)) {
        return Outcome::registered;
    }

    // A fresh name nobody can guess, created here and now: whatever sits at
    // a predictable name is never opened.
    std::string temporaryName;
    FileDescriptor temporary{-1};
    for (int attempt = 0; attempt < 8 && temporary.fd < 0; ++attempt) {
        temporaryName = path.filename().string() + ".tmp-" + Uuid::random().lowercaseString();
        temporary.fd = ::openat(directoryFd.fd, temporaryName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (temporary.fd < 0 && errno != EEXIST) break;
    }
    if (temporary.fd < 0) return Unexpected{"cannot create a file in " + directory.string() + ": " + std::strerror(errno)};

    const auto removeTemporary = [&] { ::unlinkat(directoryFd.fd, temporaryName.c_str(), 0); };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(temporary.fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            const std::string reason = count < 0 ? std::strerror(errno) : "nothing written";
            removeTemporary();
            return Unexpected{"cannot write " + (directory / temporaryName).string() + ": " + reason};
        }
        written += static_cast<std::size_t>(count);
    }
    if (::close(std::exchange(temporary.fd, -1)) != 0) {
        const std::string reason = std::strerror(errno);
        removeTemporary();
        return Unexpected{"cannot write " + (directory / temporaryName).string() + ": " + reason};
    }
    // rename replaces a link at the entry path itself, never its target.
    if (::renameat(directoryFd.fd, temporaryName.c_str(), directoryFd.fd, path.filename().c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        removeTemporary();
        return Unexpected{"cannot write " + path.string() + ": " + reason};
    }
    return Outcome::registered;
}

void LaunchAtLoginRegistration::registerAndLog() const {
    auto result = write();
    if (!result) {
        logLine("MacCompanionMenuBarApp: failed to register launch-at-login: " + result.error());
        return;
    }
    switch (*result) {
        case Outcome::registered:
            logLine("MacCompanionMenuBarApp: requested launch-at-login registration (SMAppService.mainApp)");
            return;
        case Outcome::leftSwitchedOff:
            logLine("MacCompanionMenuBarApp: launch at login is switched off in " + entryPath().string() +
                    "; left as it is");
            return;
        case Outcome::developmentBuild:
            // The tree is looked up again for the message, since the outcome doesn't carry it; the
            // empty fallback covers a marker file deleted in between.
            logLine("MacCompanionMenuBarApp: launch at login not registered for a development build: the bundle " +
                    bundleDirectory_.string() + " lies in the build tree " +
                    buildTreeOf(bundleDirectory_).value_or("").string());
            return;
    }
}

}  // namespace kestova
