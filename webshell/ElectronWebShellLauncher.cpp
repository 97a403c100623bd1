#include "webshell/ElectronWebShellLauncher.h"

#include <algorithm>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Log.h"
#include "core/Text.h"
#include "platform/RegularFileReader.h"
#include "platform/UserProcessScan.h"

extern char** environ;

namespace kestova {

namespace {

constexpr const char* kLogPrefix = "ElectronWebShellLauncher: ";
constexpr const char* kBaseURLKey = "KestovaWebAppBaseURL";
constexpr const char* kDevelopmentDirectoryKey = "KestovaElectronWebShellPath";
constexpr const char* kUnexpandedDirectoryPlaceholder = "$(KESTOVA_ELECTRON_WEB_SHELL_DIR)";
constexpr const char* kWebURLVariable = "KESTOVA_WEB_URL";
constexpr const char* kInfoPathVariable = "KESTOVA_COMPANION_INFO_PLIST";
// Makes Electron behave as plain Node.js, which would never open a window.
constexpr const char* kRunAsNodeVariable = "ELECTRON_RUN_AS_NODE";
constexpr const char* kNoSandboxArgument = "--no-sandbox";

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool isReadableFile(const std::filesystem::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), R_OK) == 0;
}

std::optional<std::string> readText(const std::filesystem::path& path) {
    auto text = RegularFileReader::read(path);
    if (!text) return std::nullopt;
    return *text;
}

// Lines of UTF-8 text, split at every line break (LF, VT, FF, CR, NEL, LS,
// PS); lines that hold nothing but white space are dropped.
std::vector<std::string> nonBlankLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    auto finishLine = [&] {
        auto trimmed = trimWhitespaceAndNewlines(current);
        if (!trimmed.empty()) lines.emplace_back(trimmed);
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r') {
            finishLine();
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            finishLine();
            i += 1;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            finishLine();
            i += 2;
        } else {
            current.push_back(text[i]);
        }
    }
    finishLine();
    return lines;
}

std::string joined(const std::string& directory, const std::string& relative) {
    if (!directory.empty() && directory.back() == '/') return directory + relative;
    return directory + "/" + relative;
}

std::optional<std::string> trimmedString(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(trimWhitespaceAndNewlines(value->get_ref<const std::string&>()));
}

}  // namespace

ElectronWebShellLauncher::ElectronWebShellLauncher(Bundle bundle, std::shared_ptr<WebShellAlertPresenting> alerts,
                                                   bool runningAsRoot)
    : bundle_(std::move(bundle)), alerts_(std::move(alerts)), runningAsRoot_(runningAsRoot) {}

bool ElectronWebShellLauncher::defaultRunningAsRoot() { return geteuid() == 0; }

std::optional<std::string> ElectronWebShellLauncher::webAppBaseURL() const {
    auto url = trimmedString(bundle_.infoValue(kBaseURLKey));
    if (!url) return std::nullopt;
    while (!url->empty() && url->back() == '/') url->pop_back();
    if (url->empty()) return std::nullopt;
    return url;
}

std::optional<std::filesystem::path> ElectronWebShellLauncher::embeddedExecutable() const {
    auto shellBundle = bundle_.resourcePath("Kestova", "app");
    if (!shellBundle) return std::nullopt;
    const Bundle shell(*shellBundle);
    auto name = shell.infoValue("CFBundleExecutable");
    if (!name || !name->is_string()) return std::nullopt;
    auto candidate = *shellBundle / name->get<std::string>();
    if (!isExecutableFile(candidate)) return std::nullopt;
    return candidate;
}

std::optional<std::string> ElectronWebShellLauncher::developmentDirectory() const {
    auto directory = trimmedString(bundle_.infoValue(kDevelopmentDirectoryKey));
    if (!directory || directory->empty() || *directory == kUnexpandedDirectoryPlaceholder) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(*directory, error)) return std::nullopt;
    return directory;
}

std::optional<std::filesystem::path> ElectronWebShellLauncher::developmentElectronExecutable(
    const std::string& directory) const {
    std::filesystem::path candidate = joined(directory, "node_modules/electron/dist/electron");
    if (isExecutableFile(candidate)) return candidate;

    auto pathFile = readText(joined(directory, "node_modules/electron/path.txt"));
    if (!pathFile) return std::nullopt;
    auto lines = nonBlankLines(*pathFile);
    if (lines.empty()) return std::nullopt;
    candidate = joined(directory, "node_modules/electron/dist/" + lines.front());
    if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

void ElectronWebShellLauncher::launch(bool reloadStart) {
    auto baseURL = webAppBaseURL();
    if (!baseURL) {
        reportFailure("KestovaWebAppBaseURL is missing.");
        return;
    }

    std::vector<std::string> arguments;
    if (runningAsRoot_) arguments.push_back(kNoSandboxArgument);

    if (auto embedded = embeddedExecutable()) {
        if (reloadStart) arguments.push_back(kReloadStartArgument);
        spawn(*embedded, std::nullopt, std::move(arguments), *baseURL);
        return;
    }

    auto directory = developmentDirectory();
    if (!directory) {
        reportFailure(
            "Electron shell is not embedded and KestovaElectronWebShellPath is unset. For production: add Kestova.app "
            "to the companion target\u2019s Copy Bundle Resources. For development: set KESTOVA_ELECTRON_WEB_SHELL_DIR "
            "in xcconfig and run npm install in electron-web-shell.");
        return;
    }
    auto electron = developmentElectronExecutable(*directory);
    if (!electron) {
        reportFailure("Electron.app binary not found under " + *directory +
                      "/node_modules/electron. From repo electron-web-shell run: npm install");
        return;
    }
    const std::filesystem::path entry = joined(*directory, "main.js");
    if (!isReadableFile(entry)) {
        reportFailure("main.js missing in " + *directory);
        return;
    }
    arguments.push_back(entry.string());
    if (reloadStart) arguments.push_back(kReloadStartArgument);
    spawn(*electron, std::filesystem::path(*directory), std::move(arguments), *baseURL);
}

std::vector<std::string> ElectronWebShellLauncher::childEnvironment(const std::string& baseURL) const {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (name == kWebURLVariable || name == kInfoPathVariable || name == kRunAsNodeVariable) continue;
        entries.push_back(std::move(text));
    }
    std::error_code error;
    auto infoPath = std::filesystem::absolute(bundle_.directory() / "Info.json", error);
    if (error) infoPath = bundle_.directory() / "Info.json";
    entries.push_back(std::string(kWebURLVariable) + "=" + baseURL);
    entries.push_back(std::string(kInfoPathVariable) + "=" + infoPath.lexically_normal().string());
    return entries;
}

void ElectronWebShellLauncher::spawn(const std::filesystem::path& executable,
                                     const std::optional<std::filesystem::path>& workingDirectory,
                                     std::vector<std::string> arguments, const std::string& baseURL) {
    GroupLeaderProcessOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.workingDirectory = workingDirectory;
    options.environment = childEnvironment(baseURL);

    auto process = GroupLeaderProcess::spawn(options);
    if (!process) {
        logLine(std::string(kLogPrefix) + "failed to spawn " + executable.string() + ": " + process.error());
        reportFailure("Could not start Electron: " + process.error());
        return;
    }
    std::erase_if(launchedProcesses_, [](const GroupLeaderProcess& launched) { return !launched.isRunning(); });
    launchedProcesses_.push_back(std::move(*process));
    if (std::find(launchedExecutables_.begin(), launchedExecutables_.end(), executable) == launchedExecutables_.end()) {
        launchedExecutables_.push_back(executable);
    }
}

void ElectronWebShellLauncher::reportFailure(const std::string& message) {
    logLine(std::string(kLogPrefix) + message);
    if (alerts_) alerts_->presentWebShellAlert(kAlertTitle, message);
}

void ElectronWebShellLauncher::terminateAll() {
    for (auto& process : launchedProcesses_) {
        if (process.isRunning() && process.pid() > 0) process.killGroup();
    }
    launchedProcesses_.clear();

    // Shells this companion did not start (another instance's, or one left
    // from before) end too: every process of this user running a web shell
    // executable, as the bundle names it now or as it was started.
    auto executables = launchedExecutables_;
    if (auto embedded = embeddedExecutable()) executables.push_back(*embedded);
    if (auto directory = developmentDirectory()) {
        if (auto electron = developmentElectronExecutable(*directory)) executables.push_back(*electron);
    }
    for (const auto& executable : executables) {
        // A shell that is only a link to a shared program (a browser) would
        // make every instance of that program look like a web shell.
        std::error_code error;
        if (std::filesystem::is_symlink(executable, error)) continue;
        UserProcessScan::killProcessesOf(executable);
    }
}

std::vector<pid_t> ElectronWebShellLauncher::launchedProcessIds() const {
    std::vector<pid_t> ids;
    for (const auto& process : launchedProcesses_) ids.push_back(process.pid());
    return ids;
}

}  // namespace kestova
