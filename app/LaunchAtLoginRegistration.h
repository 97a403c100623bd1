#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace kestova {

// Launch at login through the desktop's XDG autostart directory: the entry
// $XDG_CONFIG_HOME/autostart/<applicationId>.desktop starts the installed
// binary at the next login. Checked at every launch and rewritten unless it
// already holds this installation's text, so a moved or upgraded binary is
// picked up, except that
//  - an entry the user switched off in the desktop's startup settings
//    (Hidden=true or X-GNOME-Autostart-enabled=false) is left as it is,
//    also when the entry is a link to a regular file of the user's own;
//  - a development build (its bundle inside a CMake build tree, as
//    build/share/kestova is) registers nothing: the login must not start
//    whatever a build tree holds next.
// Where there is no entry yet, it is written as an unnamed file of the
// directory and linked in whole (O_TMPFILE). Otherwise it is written to a new
// file of an unguessable name (exclusive creation, no links followed) and
// renamed into place, so a link planted at either name is replaced, never
// written through.
//
// Thread contract: main thread; plain file I/O, no Qt.
class LaunchAtLoginRegistration {
public:
    enum class Outcome { registered, leftSwitchedOff, developmentBuild };

    LaunchAtLoginRegistration(std::string applicationId, std::string displayName, std::filesystem::path executable,
                              std::filesystem::path bundleDirectory);

    // Where the entry goes (read from the environment at each call).
    std::filesystem::path entryPath() const;

    // The entry's text: Exec and TryExec name the executable by its absolute
    // path, quoted and escaped as desktop entries require.
    std::string entryText() const;

    // What was done, or a one-line description of the failure naming the path.
    Expected<Outcome, std::string> write() const;

    // Writes the entry and logs the outcome; a failure is only logged.
    void registerAndLog() const;

    // The CMake build tree (a directory holding CMakeCache.txt) that is or
    // contains the directory, if any.
    static std::optional<std::filesystem::path> buildTreeOf(const std::filesystem::path& directory);
    // Whether a desktop entry's text switches it off, as the desktops'
    // startup settings write it.
    static bool isSwitchedOff(std::string_view entryText);

private:
    std::string applicationId_;
    std::string displayName_;
    std::filesystem::path executable_;
    std::filesystem::path bundleDirectory_;
};

}  // namespace kestova
