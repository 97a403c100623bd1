#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "localhost/LocalhostToolPaths.h"

namespace kestova::testing {

// Executable stand-ins for the system tools, in a directory of their own.
class LocalhostToolScripts {
public:
    explicit LocalhostToolScripts(const std::filesystem::path& directory);

    // A shell script with the given body after "#!/bin/sh".
    std::filesystem::path script(const std::string& name, const std::string& body) const;

    // Runs the real tool after appending its arguments, one invocation a line,
    // to a log that commands() reads back.
    std::filesystem::path recording(const std::string& name, const std::filesystem::path& realTool) const;
    std::vector<std::string> commands(const std::string& name) const;
    void clearCommands(const std::string& name) const;

    // Recording wrappers around /usr/bin/openssl and /usr/bin/certutil.
    LocalhostToolPaths recordingTools() const;

private:
    std::filesystem::path directory_;
};

// Runs a real tool and fails the current test when it does not exit with 0.
std::string runOrFail(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

// A self-signed certificate of openssl's own making, with a fresh key.
void makeCertificate(const std::filesystem::path& directory, const std::string& subject, int days,
                     const std::filesystem::path& certificate, const std::filesystem::path& key,
                     bool withLocalhostExtensions);

}  // namespace kestova::testing

#include <ostream>

#include "localhost/LocalhostTlsBootstrapError.h"

namespace kestova {
inline void PrintTo(const LocalhostTlsBootstrapError& error, std::ostream* out) {
    *out << "LocalhostTlsBootstrapError(" << static_cast<int>(error.kind) << ", \"" << error.description() << "\")";
}
}  // namespace kestova
