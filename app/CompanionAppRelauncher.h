#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "permissions/AppRelaunching.h"
#include "core/Scheduler.h"
#include "core/TaskQueue.h"
#include "platform/Bundle.h"

namespace kestova {

// Starting this application afresh, and renaming a bundle that still carries
// an earlier product name.
//
// A relaunch starts the bundle's own executable again, detached (a session
// of its own, no input), with this instance's arguments, the bundle and a
// hand-over argument naming this process: the new instance waits for this
// one to end before it takes the single-instance name and the ports. Once
// the program has been executed, this instance is asked to terminate on the
// main queue. A failed start is logged and this instance keeps running.
class CompanionAppRelauncher {
public:
    struct LegacyBundleMigration {
        std::string legacyBundleName;
        std::string modernBundleName;
    };

    // What a relaunch needs of the running process.
    struct Environment {
        // The program to start when the bundle names none of its own.
        std::filesystem::path executable;
        // This instance's arguments, without the program name.
        std::vector<std::string> arguments;
        // Where the spawn runs (blocking): a background queue.
        TaskQueue* backgroundQueue = nullptr;
        // Where terminate runs.
        std::shared_ptr<TaskQueue> mainQueue;
        std::function<void()> terminate;
    };

    // The argument naming the instance a relaunched one replaces
    // ("--relaunched-from=PID").
    static constexpr const char* relaunchedFromArgument = "--relaunched-from=";

    // Keyed by bundle identifier; built on first use.
    static const std::map<std::string, LegacyBundleMigration>& migrationTable();

    // Returns at once; the work runs on the environment's background queue.
    static void relaunch(const std::filesystem::path& bundleDirectory, const Environment& environment);

    // On the main queue at launch, before anything else is built. True when
    // the bundle was renamed and a relaunch was asked for: the caller then
    // does nothing else.
    static bool migrateLegacyBundleIfNeeded(const Bundle& bundle, AppRelaunching& relauncher);

    // The new instance's arguments: the current ones without an earlier
    // bundle or hand-over argument, then "--bundle DIR" and the hand-over.
    // The new instance lets the old one end (bounded) before it takes the
    // single-instance name and the ports.
    static std::vector<std::string> relaunchArguments(const std::vector<std::string>& current,
                                                      const std::filesystem::path& bundleDirectory, pid_t replacedProcess);
    // Info.json "CFBundleExecutable" inside the bundle when it names an
    // executable file there, else the fallback.
    static std::filesystem::path executableFor(const std::filesystem::path& bundleDirectory,
                                               const std::filesystem::path& fallback);
    // This process's executable (/proc/self/exe) and its arguments without
    // the program name (/proc/self/cmdline).
    static std::filesystem::path currentExecutable();
    static std::vector<std::string> currentArguments();
};

// The relauncher of the running application.
//
// Thread contract: relaunch() on the main queue; see CompanionAppRelauncher.
class LiveAppRelauncher final : public AppRelaunching {
public:
    explicit LiveAppRelauncher(CompanionAppRelauncher::Environment environment);
    // This process's executable and arguments, the scheduler's userInitiated
    // queue for the spawn; terminate runs on the main queue afterwards.
    static std::shared_ptr<LiveAppRelauncher> forThisProcess(std::shared_ptr<TaskQueue> mainQueue,
                                                             std::function<void()> terminate, Scheduler& scheduler);
    void relaunch(const std::filesystem::path& bundleDirectory) override;

private:
    CompanionAppRelauncher::Environment environment_;
};

}  // namespace kestova
