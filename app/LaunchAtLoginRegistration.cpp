#include "app/LaunchAtLoginRegistration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "core/Log.h"
#include "platform/XdgPaths.h"

namespace kestova {

namespace {

// A desktop entry's string values escape the backslash (and control
// characters, which a path cannot usefully hold here).
std::string escapeString(const std::string& text) {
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
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escapeString(quoted);
}

}  // namespace

LaunchAtLoginRegistration::LaunchAtLoginRegistration(std::string applicationId, std::string displayName,
                                                     std::filesystem::path executable)
    : applicationId_(std::move(applicationId)),
      displayName_(std::move(displayName)),
      executable_(std::move(executable)) {}

std::filesystem::path LaunchAtLoginRegistration::entryPath() const {
    return XdgPaths::configHome() / "autostart" / (applicationId_ + ".desktop");
}

std::string LaunchAtLoginRegistration::entryText() const {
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

Expected<Done, std::string> LaunchAtLoginRegistration::write() const {
    const auto path = entryPath();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return Unexpected{"cannot create " + path.parent_path().string() + ": " + error.message()};

    auto temporary = path;
    temporary += ".tmp-" + std::to_string(getpid());
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << entryText();
        file.flush();
        if (!file) {
            const std::string reason = std::strerror(errno);
            std::filesystem::remove(temporary, error);
            return Unexpected{"cannot write " + temporary.string() + ": " + reason};
        }
    }
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return Unexpected{"cannot write " + path.string() + ": " + error.message()};
    }
    return Done{};
}

void LaunchAtLoginRegistration::registerAndLog() const {
    auto result = write();
    if (result) {
        logLine("MacCompanionMenuBarApp: requested launch-at-login registration (SMAppService.mainApp)");
    } else {
        logLine("MacCompanionMenuBarApp: failed to register launch-at-login: " + result.error());
    }
}

}  // namespace kestova
