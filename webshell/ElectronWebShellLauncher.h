#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bundle.h"
#include "platform/GroupLeaderProcess.h"
#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "webshell/WebAppLaunching.h"
#include "webshell/WebAppWindowRemote.h"
#include "webshell/WebShellStartWatch.h"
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
// Info.json), and XDG_ACTIVATION_TOKEN only when the request brought one;
// "--kestova-reload-start" asks it to load the start page afresh.
//
// Requests that arrive within coalescingInterval of the last start are one
// request: a single shell starts, and one log line tells of the rest.
//
// Every shell leads its own process group and dies with the companion
// (parent-death signal). terminateAll() asks the groups it started to close
// (SIGTERM), waits for them up to terminationGracePeriod, then kills what is
// left of them (SIGKILL). With a main queue, its standard error is relayed to
// ours and a shell that fails within its first seconds is reported with the
// last line it wrote (WebShellStartWatch), and a shell that ends on its own
// is reaped as soon as its watch sees it go. terminateAll() ends the groups
// started here, then this user's processes of the embedded shell's executable
// when that is a regular file inside the bundle once every link is resolved;
// never a program outside the bundle.
//
// With a main queue, the embedded shell gets a DevTools pipe to its browser
// ("--kestova-devtools-pipe", descriptors 3 and 4; never a debugging port,
// which any local user could reach). While that window runs, a launch
// brings it forward, with a reload start loading the start page in it
// (WebAppWindowRemote): a second window never opens beside it.
//
// Every failure is logged once as "ElectronWebShellLauncher: " + message and
// shown once through the alert presenter (when there is one).
//
// Thread contract: main queue only (the parent-death signal follows the
// spawning thread, which must live as long as the process). Owned by a
// shared_ptr when it has a main queue: reports from the watch threads hold
// it weakly and are dropped once it is gone.
class ElectronWebShellLauncher final : public WebAppLaunching,
                                       public std::enable_shared_from_this<ElectronWebShellLauncher> {
public:
    static constexpr const char* kAlertTitle = "Could not open web app (Electron)";
    static constexpr const char* kReloadStartArgument = "--kestova-reload-start";

    struct Settings {
        // Electron refuses to run as root without --no-sandbox, so the shell
        // gets it exactly then.
        bool runningAsRoot = defaultRunningAsRoot();
        // The queue the launcher runs on; early failures are posted there.
        // Without one the shell's standard error is simply shared with ours.
        std::shared_ptr<TaskQueue> mainQueue;
        const Clock* clock = &SystemClock::shared();
        std::chrono::nanoseconds coalescingInterval = std::chrono::seconds(1);
        // A shell that fails later than this after its start is not reported.
        std::chrono::milliseconds earlyFailureWindow = std::chrono::seconds(10);
        // How long terminateAll() gives the shells to close after SIGTERM
        // (a browser writes its profile and removes its lock) before the
        // groups are killed.
        std::chrono::milliseconds terminationGracePeriod = std::chrono::seconds(5);
        // The web app window's class (KESTOVA_WEB_SHELL_CLASS for the shell):
        // the companion's application id, so that the window groups under
        // its desktop entry. Absent: the shell's default.
        std::optional<std::string> windowClass;
    };

    ElectronWebShellLauncher(Bundle bundle, std::shared_ptr<WebShellAlertPresenting> alerts, Settings settings);
    // No main queue, no coalescing.
    ElectronWebShellLauncher(Bundle bundle, std::shared_ptr<WebShellAlertPresenting> alerts,
                             bool runningAsRoot = defaultRunningAsRoot());
    ~ElectronWebShellLauncher() override;

    using WebAppLaunching::launch;
    void launch(bool reloadStart, const std::optional<std::string>& activationToken) override;
    void terminateAll() override;

    // Whether a window started here is reachable over its DevTools pipe.
    bool holdsRunningWindow() const { return window_ && window_->isOpen(); }

    // The process IDs of the shells in the launched list, oldest first.
    std::vector<pid_t> launchedProcessIds() const;

    // The lookup rules: our Info.json as the bundle loaded it, the files on
    // disk as they are now.
    std::optional<std::string> webAppBaseURL() const;
    std::optional<std::filesystem::path> embeddedExecutable() const;
    std::optional<std::string> developmentDirectory() const;
    std::optional<std::filesystem::path> developmentElectronExecutable(const std::string& directory) const;

    static bool defaultRunningAsRoot();

    // The embedded shell's executable when it may be ended by a scan of
    // this user's processes: a regular file inside the bundle after every
    // link is resolved (its resolved path).
    std::optional<std::filesystem::path> scannableShellExecutable(const std::filesystem::path& executable) const;

private:
    bool coalesce();
    void spawn(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& workingDirectory,
               std::vector<std::string> arguments, const std::string& baseURL,
               const std::optional<std::string>& activationToken, bool withDevToolsPipe);
    void spawnEmbedded(const std::filesystem::path& executable, bool reloadStart, const std::string& baseURL,
                       const std::optional<std::string>& activationToken, bool withDevToolsPipe);
    void windowClosed();
    void reapExited();
    void reportFailure(const std::string& message);
    std::vector<std::string> childEnvironment(const std::string& baseURL,
                                              const std::optional<std::string>& activationToken) const;

    Bundle bundle_;
    std::shared_ptr<WebShellAlertPresenting> alerts_;
    Settings settings_;
    std::optional<std::int64_t> lastStartNs_;
    bool coalescedSinceLastStart_ = false;
    std::vector<GroupLeaderProcess> launchedProcesses_;
    std::vector<std::unique_ptr<WebShellStartWatch>> watches_;
    // The window of the shell started last, while its browser runs.
    std::shared_ptr<WebAppWindowRemote> window_;
    pid_t windowProcess_ = -1;
    // Every shell executable started so far, for the scan at terminateAll().
    std::vector<std::filesystem::path> launchedExecutables_;
};

}  // namespace kestova
