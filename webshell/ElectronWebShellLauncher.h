#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bundle.h"
#include "platform/GroupLeaderProcess.h"
#include "webshell/WebAppLaunching.h"
#include "webshell/WebShellAlertPresenting.h"

namespace kestova {

// Finds the desktop web shell and starts it with the web app's base URL.
//
// The shell is either embedded in the bundle, as Resources/Kestova.app/
// holding an Info.json whose "CFBundleExecutable" names the executable beside
// it, or a development checkout named by "KestovaElectronWebShellPath", run
// as its Electron (node_modules/electron/dist/electron, or the file that
// node_modules/electron/path.txt names under dist/) with main.js. The shell's
// environment carries KESTOVA_WEB_URL and KESTOVA_COMPANION_INFO_PLIST (our
// Info.json); "--kestova-reload-start" asks it to load the start page afresh.
//
// Every shell leads its own process group and dies with the companion
// (parent-death signal). terminateAll() ends the groups started here and then
// every process of this user running a web shell executable.
//
// Every failure is logged once as "ElectronWebShellLauncher: " + message and
// shown once through the alert presenter (when there is one).
//
// Thread contract: main queue only (the parent-death signal follows the
// spawning thread, which must live as long as the process).
class ElectronWebShellLauncher final : public WebAppLaunching {
public:
    static constexpr const char* kAlertTitle = "Could not open web app (Electron)";
    static constexpr const char* kReloadStartArgument = "--kestova-reload-start";

    // runningAsRoot: Electron refuses to run as root without --no-sandbox,
    // so the shell gets it exactly then.
    ElectronWebShellLauncher(Bundle bundle, std::shared_ptr<WebShellAlertPresenting> alerts,
                             bool runningAsRoot = defaultRunningAsRoot());

    void launch(bool reloadStart) override;
    void terminateAll() override;

    // The process IDs of the shells in the launched list, oldest first.
    std::vector<pid_t> launchedProcessIds() const;

    // The lookup rules: our Info.json as the bundle loaded it, the files on
    // disk as they are now.
    std::optional<std::string> webAppBaseURL() const;
    std::optional<std::filesystem::path> embeddedExecutable() const;
    std::optional<std::string> developmentDirectory() const;
    std::optional<std::filesystem::path> developmentElectronExecutable(const std::string& directory) const;

    static bool defaultRunningAsRoot();

private:
    void spawn(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& workingDirectory,
               std::vector<std::string> arguments, const std::string& baseURL);
    void reportFailure(const std::string& message);
    std::vector<std::string> childEnvironment(const std::string& baseURL) const;

    Bundle bundle_;
    std::shared_ptr<WebShellAlertPresenting> alerts_;
    bool runningAsRoot_;
    std::vector<GroupLeaderProcess> launchedProcesses_;
    // Every shell executable started so far, for the scan at terminateAll().
    std::vector<std::filesystem::path> launchedExecutables_;
};

}  // namespace kestova
