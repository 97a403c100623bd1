#include "localhost/tests/LocalhostTestTools.h"

#include <gtest/gtest.h>
#include <sstream>

#include "localhost/LocalhostCertificateManager.h"
#include "platform/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace kestova::testing {

namespace fs = std::filesystem;

LocalhostToolScripts::LocalhostToolScripts(const fs::path& directory) : directory_(directory) {
    fs::create_directories(directory_);
}

fs::path LocalhostToolScripts::script(const std::string& name, const std::string& body) const {
    const fs::path path = directory_ / name;
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

fs::path LocalhostToolScripts::recording(const std::string& name, const fs::path& realTool) const {
    const fs::path log = directory_ / (name + ".log");
    return script(name, "printf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec '" + realTool.string() + "' \"$@\"");
}

std::vector<std::string> LocalhostToolScripts::commands(const std::string& name) const {
    std::vector<std::string> lines;
    std::error_code error;
    if (!fs::exists(directory_ / (name + ".log"), error)) return lines;
    std::istringstream text(readFile(directory_ / (name + ".log")));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

void LocalhostToolScripts::clearCommands(const std::string& name) const {
    std::error_code ignored;
    fs::remove(directory_ / (name + ".log"), ignored);
}

LocalhostToolPaths LocalhostToolScripts::recordingTools() const {
    return {recording("openssl", "/usr/bin/openssl"), recording("certutil", "/usr/bin/certutil")};
}

std::string runOrFail(const fs::path& tool, const std::vector<std::string>& arguments) {
    auto result = LocalhostCertificateManager::runTool(tool, arguments);
    EXPECT_TRUE(result) << tool << ": " << (result ? "" : result.error().description());
    return result ? *result : std::string();
}

void makeCertificate(const fs::path& directory, const std::string& subject, int days, const fs::path& certificate,
                     const fs::path& key, bool withLocalhostExtensions) {
    std::vector<std::string> arguments = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                                          "-out", certificate.string(), "-days", std::to_string(days), "-subj",
                                          "/CN=" + subject};
    if (withLocalhostExtensions) {
        const fs::path extensions = directory / "test.ext";
        writeFile(extensions, LocalhostCertificateManager::extensionText);
        // req -x509 reads extensions from a config section.
        writeFile(directory / "test.cnf",
                  "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + LocalhostCertificateManager::extensionText + "\n");
        arguments.insert(arguments.end(), {"-config", (directory / "test.cnf").string(), "-extensions", "ext"});
    }
    runOrFail("/usr/bin/openssl", arguments);
}

}  // namespace kestova::testing
