#pragma once

#include <filesystem>
#include <string>

#include "core/Expected.h"

namespace kestova {

// Launch at login through the desktop's XDG autostart directory: the entry
// $XDG_CONFIG_HOME/autostart/<applicationId>.desktop starts the installed
// binary at the next login. Written afresh at every launch, so a moved or
// upgraded binary is picked up; writing it again is harmless. Main thread;
// plain file I/O, no Qt.
class LaunchAtLoginRegistration {
public:
    LaunchAtLoginRegistration(std::string applicationId, std::string displayName, std::filesystem::path executable);

    // Where the entry goes (read from the environment at each call).
    std::filesystem::path entryPath() const;

    // The entry's text: Exec and TryExec name the executable by its absolute
    // path, quoted and escaped as desktop entries require.
    std::string entryText() const;

    // Writes the entry atomically (temporary file, then rename). The error
    // is a one-line description naming the path.
    Expected<Done, std::string> write() const;

    // Writes the entry and logs the outcome; a failure is only logged.
    void registerAndLog() const;

private:
    std::string applicationId_;
    std::string displayName_;
    std::filesystem::path executable_;
};

}  // namespace kestova
