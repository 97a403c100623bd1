#include "webshell/ElectronWebShellLauncher.h"

#include <algorithm>
#include <csignal>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Log.h"
#include "core/QueueCheck.h"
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
// Desktop activation: a launch carries only the token its own request brought.
constexpr const char* kActivationTokenVariable = "XDG_ACTIVATION_TOKEN";
constexpr const char* kStartupIdVariable = "DESKTOP_STARTUP_ID";
constexpr const char* kNoSandboxArgument = "--no-sandbox";
constexpr const char* kDevToolsPipeArgument = "--kestova-devtools-pipe";
constexpr const char* kWindowClassVariable = "KESTOVA_WEB_SHELL_CLASS";

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool isReadableFile(const std::filesystem::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), R_OK) == 0;
}

// Whether path lies inside directory (both fully resolved).
bool isInside(const std::filesystem::path& path, const std::filesystem::path& directory) {
    auto pathPart = path.begin();
    for (auto part = directory.begin(); part != directory.end(); ++part, ++pathPart) {
        if (part->empty()) continue;  // a trailing separator
        if (pathPart == path.end() || *pathPart != *part) return false;
    }
    return pathPart != path.end();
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
                                                   Settings settings)
    : bundle_(std::move(bundle)), alerts_(std::move(alerts)), settings_(std::move(settings)) {}

ElectronWebShellLauncher::ElectronWebShellLauncher(Bundle bundle, std::shared_ptr<WebShellAlertPresenting> alerts,
                                                   bool runningAsRoot)
    : ElectronWebShellLauncher(std::move(bundle), std::move(alerts),
                               Settings{.runningAsRoot = runningAsRoot, .coalescingInterval = {}}) {}

// The watches end their threads before the processes they look at go.
ElectronWebShellLauncher::~ElectronWebShellLauncher() { watches_.clear(); }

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

bool ElectronWebShellLauncher::coalesce() {
    const auto now = settings_.clock->uptimeNs();
    if (lastStartNs_ && settings_.coalescingInterval.count() > 0 && now - *lastStartNs_ < settings_.coalescingInterval.count()) {
        if (!coalescedSinceLastStart_) {
            logLine(std::string(kLogPrefix) + "the web app is already opening; requests within a second of it are dropped");
            coalescedSinceLastStart_ = true;
        }
        return true;
    }
    lastStartNs_ = now;
    coalescedSinceLastStart_ = false;
    return false;
}

void ElectronWebShellLauncher::launch(bool reloadStart, const std::optional<std::string>& activationToken) {
    if (settings_.mainQueue) KESTOVA_DCHECK_ON_QUEUE(settings_.mainQueue);
    if (coalesce()) return;
    auto baseURL = webAppBaseURL();
    if (!baseURL) {
        reportFailure("KestovaWebAppBaseURL is missing.");
        return;
    }

    if (auto embedded = embeddedExecutable()) {
        if (holdsRunningWindow()) {
            // A browser without a page of its own gets a window again through its
            // running instance, and the pipe stays with that instance; one that
            // has gone is started afresh.
            window_->bringForward(reloadStart, *baseURL,
                                  [weakSelf = weak_from_this(), executable = *embedded, reloadStart, url = *baseURL,
                                   activationToken] {
                                      if (auto self = weakSelf.lock()) {
                                          self->spawnEmbedded(executable, reloadStart, url, activationToken,
                                                              !self->holdsRunningWindow());
                                      }
                                  });
            return;
        }
        spawnEmbedded(*embedded, reloadStart, *baseURL, activationToken, settings_.mainQueue != nullptr);
        return;
    }

    auto directory = developmentDirectory();
    if (!directory) {
        reportFailure(
            "Kestova's web app window is not installed. Reinstall Kestova; for development, set "
            "KESTOVA_ELECTRON_WEB_SHELL_DIR to a web shell checkout.");
        return;
    }
    auto electron = developmentElectronExecutable(*directory);
    if (!electron) {
        reportFailure("Electron binary not found under " + *directory + "/node_modules/electron. Run npm install in " +
                      *directory + ".");
        return;
    }
    const std::filesystem::path entry = joined(*directory, "main.js");
    if (!isReadableFile(entry)) {
        reportFailure("main.js missing in " + *directory);
        return;
    }
    std::vector<std::string> arguments;
    if (settings_.runningAsRoot) arguments.push_back(kNoSandboxArgument);
    arguments.push_back(entry.string());
    if (reloadStart) arguments.push_back(kReloadStartArgument);
    spawn(*electron, std::filesystem::path(*directory), std::move(arguments), *baseURL, activationToken, false);
}

void ElectronWebShellLauncher::spawnEmbedded(const std::filesystem::path& executable, bool reloadStart,
                                             const std::string& baseURL,
                                             const std::optional<std::string>& activationToken,
                                             bool withDevToolsPipe) {
    std::vector<std::string> arguments;
    if (settings_.runningAsRoot) arguments.push_back(kNoSandboxArgument);
    if (withDevToolsPipe) arguments.push_back(kDevToolsPipeArgument);
    if (reloadStart) arguments.push_back(kReloadStartArgument);
    spawn(executable, std::nullopt, std::move(arguments), baseURL, activationToken, withDevToolsPipe);
}

std::vector<std::string> ElectronWebShellLauncher::childEnvironment(
    const std::string& baseURL, const std::optional<std::string>& activationToken) const {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (name == kWebURLVariable || name == kInfoPathVariable || name == kRunAsNodeVariable ||
            name == kActivationTokenVariable || name == kStartupIdVariable ||
            (settings_.windowClass && name == kWindowClassVariable)) {
            continue;
        }
        entries.push_back(std::move(text));
    }
    if (activationToken) entries.push_back(std::string(kActivationTokenVariable) + "=" + *activationToken);
    if (settings_.windowClass) entries.push_back(std::string(kWindowClassVariable) + "=" + *settings_.windowClass);
    std::error_code error;
    auto infoPath = std::filesystem::absolute(bundle_.directory() / "Info.json", error);
    if (error) infoPath = bundle_.directory() / "Info.json";
    entries.push_back(std::string(kWebURLVariable) + "=" + baseURL);
    entries.push_back(std::string(kInfoPathVariable) + "=" + infoPath.lexically_normal().string());
    return entries;
}

void ElectronWebShellLauncher::spawn(const std::filesystem::path& executable,
                                     const std::optional<std::filesystem::path>& workingDirectory,
                                     std::vector<std::string> arguments, const std::string& baseURL,
                                     const std::optional<std::string>& activationToken, bool withDevToolsPipe) {
    std::unique_ptr<DevToolsPipe> pipe;
    if (withDevToolsPipe) {
        auto created = DevToolsPipe::create();
        if (created) {
            pipe = std::move(*created);
        } else {
            // The window opens all the same; it cannot be brought forward later.
            logLine(std::string(kLogPrefix) + "no DevTools pipe for the web app window: " + created.error());
            std::erase(arguments, std::string(kDevToolsPipeArgument));
        }
    }
    GroupLeaderProcessOptions options;
    if (pipe) options.inheritedDescriptors = {pipe->browserCommandEnd(), pipe->browserAnswerEnd()};
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.workingDirectory = workingDirectory;
    options.environment = childEnvironment(baseURL, activationToken);
    options.pipeStandardError = settings_.mainQueue != nullptr;

    auto process = GroupLeaderProcess::spawn(options);
    if (!process) {
        logLine(std::string(kLogPrefix) + "failed to spawn " + executable.string() + ": " + process.error());
        reportFailure("Could not start Electron: " + process.error());
        return;
    }
    reapExited();
    WebShellStartWatch* watch = nullptr;
    if (const int errorOutput = process->takeStandardError(); errorOutput >= 0) {
        auto report = [weakSelf = weak_from_this(), queue = std::weak_ptr(settings_.mainQueue)](
                          const std::string& lastLine, int status) {
            auto mainQueue = queue.lock();
            if (!mainQueue) return;
            mainQueue->async([weakSelf, lastLine, status] {
                auto self = weakSelf.lock();
                if (!self) return;
                self->reportFailure(lastLine.empty() ? "The web app window closed at once (status " +
                                                           std::to_string(status) + ")."
                                                     : lastLine);
            });
        };
        // A shell that ends on its own (handing over to a running browser, or
        // a window the user closed) is reaped as soon as its watch sees it go.
        auto exited = [weakSelf = weak_from_this(), queue = std::weak_ptr(settings_.mainQueue)] {
            if (auto mainQueue = queue.lock()) {
                mainQueue->async([weakSelf] {
                    if (auto self = weakSelf.lock()) self->reapExited();
                });
            }
        };
        watches_.push_back(std::make_unique<WebShellStartWatch>(
            process->pid(), errorOutput, settings_.earlyFailureWindow, std::move(report), std::move(exited)));
        watch = watches_.back().get();
    }
    if (pipe) {
        pipe->closeBrowserEnds();
        // The shell's watch reads the window's answers too: one thread per shell.
        if (watch) {
            pipe->readAnswersIn([watch](std::unique_ptr<DevToolsAnswerReader> reader) {
                return watch->watchAnswers(std::move(reader));
            });
        }
        windowProcess_ = process->pid();
        window_ = WebAppWindowRemote::start(std::move(pipe), settings_.mainQueue,
                                            [weakSelf = weak_from_this()] {
                                                if (auto self = weakSelf.lock()) self->windowClosed();
                                            });
    }
    launchedProcesses_.push_back(std::move(*process));
    if (std::find(launchedExecutables_.begin(), launchedExecutables_.end(), executable) == launchedExecutables_.end()) {
        launchedExecutables_.push_back(executable);
    }
}

void ElectronWebShellLauncher::reapExited() {
    std::erase_if(watches_, [](const auto& watch) { return watch->isFinished(); });
    // A shell still watched keeps its exit status until its watch has read
    // it: reaped earlier, an early failure would go unreported.
    std::erase_if(launchedProcesses_, [this](const GroupLeaderProcess& launched) {
        const bool watched = std::any_of(watches_.begin(), watches_.end(), [&](const auto& watch) {
            return watch->pid() == launched.pid() && !watch->hasSeenExit();
        });
        return !watched && !launched.isRunning();
    });
}

// The browser closed its pipe: it has exited, or is about to (the shell
// itself may hand over to a window that was already running). Its watch
// reports its end, and it is reaped then, so that none is left a zombie.
void ElectronWebShellLauncher::windowClosed() {
    if (settings_.mainQueue) KESTOVA_DCHECK_ON_QUEUE(settings_.mainQueue);
    if (window_ && !window_->isOpen()) window_.reset();
    reapExited();
}

void ElectronWebShellLauncher::reportFailure(const std::string& message) {
    logLine(std::string(kLogPrefix) + message);
    if (alerts_) alerts_->presentWebShellAlert(kAlertTitle, message);
}

std::optional<std::filesystem::path> ElectronWebShellLauncher::scannableShellExecutable(
    const std::filesystem::path& executable) const {
    std::error_code error;
    // A link anywhere on the way (the executable, Kestova.app, a parent)
    // may lead to a shared program, such as the user's own browser.
    const auto resolved = std::filesystem::canonical(executable, error);
    if (error) return std::nullopt;
    const auto bundle = std::filesystem::canonical(bundle_.directory(), error);
    if (error) return std::nullopt;
    struct stat status {};
    if (lstat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (!isInside(resolved, bundle)) return std::nullopt;
    // The lexical path must lead there without links too: a bundle entry
    // that is a link to a file elsewhere in the bundle is still a link.
    if (std::filesystem::absolute(executable, error).lexically_normal() != resolved) return std::nullopt;
    return resolved;
}

void ElectronWebShellLauncher::terminateAll() {
    if (settings_.mainQueue) KESTOVA_DCHECK_ON_QUEUE(settings_.mainQueue);
    // A browser killed outright leaves its profile marked as crashed and its
    // lock behind. The window we hold a pipe to closes as at a user's quit;
    // then every group gets SIGTERM (which a browser answers with a quick
    // exit of its own); each step waits up to the grace period.
    if (window_ && window_->isOpen()) {
        window_->closeBrowser();
        const auto deadline = std::chrono::steady_clock::now() + settings_.terminationGracePeriod;
        for (auto& process : launchedProcesses_) {
            if (process.pid() == windowProcess_) process.waitForExit(deadline);
        }
    }
    std::vector<GroupLeaderProcess*> closing;
    for (auto& process : launchedProcesses_) {
        if (process.isRunning() && process.pid() > 0 && process.signalGroup(SIGTERM)) closing.push_back(&process);
    }
    const auto deadline = std::chrono::steady_clock::now() + settings_.terminationGracePeriod;
    for (auto* process : closing) process->waitForExit(deadline);
    // What is left of each group (a helper that ignored SIGTERM, or a
    // leader that did not close in time) goes now, and the leaders are reaped.
    for (auto& process : launchedProcesses_) process.killGroup();
    launchedProcesses_.clear();
    watches_.clear();
    window_.reset();

    // A shell of the bundle's own that this companion did not start (another
    // instance's, or one left from before) ends too: this user's processes
    // of the embedded shell's executable, as the bundle names it now or as it
    // was started. Only a regular file inside the bundle qualifies, so no
    // program outside it (a browser, another copy) is ever ended.
    auto executables = launchedExecutables_;
    if (auto embedded = embeddedExecutable()) executables.push_back(*embedded);
    for (const auto& executable : executables) {
        if (auto scannable = scannableShellExecutable(executable)) UserProcessScan::killProcessesOf(*scannable);
    }
}

std::vector<pid_t> ElectronWebShellLauncher::launchedProcessIds() const {
    std::vector<pid_t> ids;
    for (const auto& process : launchedProcesses_) ids.push_back(process.pid());
    return ids;
}

}  // namespace kestova
