/*
 * Restarts the application as a detached process and renames a bundle directory that still has its
 * legacy name. The migration renames first and then asks the relauncher to start from the new
 * path; the relaunch spawns on the background queue and queues terminate on the main queue once
 * the spawn has succeeded. The old process id travels in the new instance's arguments.
 * LiveAppRelauncher ties this to the running process, whose executable and arguments
 * forThisProcess() reads up front.
 */
#include "app/CompanionAppRelauncher.h"

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include "core/DeploymentValues.h"
#include "core/Log.h"
#include "platform/Bundle.h"
#include "platform/DetachedProcess.h"
#include "platform/Trash.h"

namespace kestova {

namespace {

namespace fs = std::filesystem;

// Bundles here are plain directories: the table's names less ".app".
std::string directoryName(const std::string& bundleName) {
    constexpr std::string_view suffix = ".app";
    // "KestovaDev.app" becomes "KestovaDev". A name that is just ".app" stays whole, since cutting
    // it would leave an empty name.
    if (bundleName.size() > suffix.size() && bundleName.ends_with(suffix)) {
        return bundleName.substr(0, bundleName.size() - suffix.size());
    }
    return bundleName;
}

fs::path withoutTrailingSeparator(const fs::path& path) {
    auto normal = path.lexically_normal();
    // "/opt/Kestova/" has an empty filename(), which could not match a legacy name; its
    // parent_path() is "/opt/Kestova". The root is its own parent and stays unchanged.
    if (normal.filename().empty() && normal.has_parent_path()) return normal.parent_path();
    return normal;
}

}  // namespace

const std::map<std::string, CompanionAppRelauncher::LegacyBundleMigration>& CompanionAppRelauncher::migrationTable() {
    // The language runs this initialisation once even when threads race for it, and the returned
    // reference stays valid until the process exits.
    static const std::map<std::string, LegacyBundleMigration> table = [] {
        const std::string production(DeploymentValues::kProductionBundleIdentifier);
        return std::map<std::string, LegacyBundleMigration>{
            {production + ".dev", {"KestovaCompanionDev.app", "KestovaDev.app"}},
            {production + ".stage", {"KestovaCompanionStage.app", "KestovaStage.app"}},
            {production, {"KestovaCompanion.app", "Kestova.app"}},
        };
    }();
    return table;
}

std::vector<std::string> CompanionAppRelauncher::relaunchArguments(const std::vector<std::string>& current,
                                                                   const fs::path& bundleDirectory,
                                                                   pid_t replacedProcess) {
    // For {"--headless", "--bundle", "/a"}, directory "/b" and process 42 the result is
    // {"--headless", "--bundle", "/b", "--relaunched-from=42"}. Dropping the earlier values keeps
    // the list from growing with repeated relaunches.
    std::vector<std::string> result;
    for (std::size_t i = 0; i < current.size(); ++i) {
        const auto& argument = current[i];
        if (argument == "--bundle") {
            ++i;  // and its value
            continue;
        }
        if (argument.starts_with("--bundle=") || argument.starts_with(relaunchedFromArgument)) continue;
        result.push_back(argument);
    }
    result.insert(result.end(), {"--bundle", bundleDirectory.string(),
                                 relaunchedFromArgument + std::to_string(replacedProcess)});
    return result;
}

fs::path CompanionAppRelauncher::executableFor(const fs::path& bundleDirectory, const fs::path& fallback) {
    auto value = Bundle(bundleDirectory).infoValue("CFBundleExecutable");
    if (value && value->is_string()) {
        const fs::path name = value->get<std::string>();
        // An absolute name would replace the bundle directory in the join below, and a ".." part
        // could lead out of it, so both end in the fallback.
        const bool inside = !name.empty() && name.is_relative() &&
                            std::none_of(name.begin(), name.end(), [](const fs::path& part) { return part == ".."; });
        const auto candidate = bundleDirectory / name;
        std::error_code error;
        // With the error_code overload a missing file gives false instead of an exception;
        // access() then asks whether this process may execute it.
        if (inside && fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return fallback;
}

fs::path CompanionAppRelauncher::currentExecutable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

std::vector<std::string> CompanionAppRelauncher::currentArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    // The kernel ends each argument with a NUL byte, so an empty argument in the middle is kept
    // and none is added at the end.
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    // The list is empty when the file could not be read, and erasing from it would then be
    // undefined.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
}

void CompanionAppRelauncher::relaunch(const fs::path& bundleDirectory, const Environment& environment) {
    // The environment is copied into the block because the caller's reference may be gone when it
    // runs. backgroundQueue is a plain pointer, so that queue has to outlive the work.
    environment.backgroundQueue->async([bundleDirectory, environment] {
        const auto program = executableFor(bundleDirectory, environment.executable);
        const auto arguments = relaunchArguments(environment.arguments, bundleDirectory, ::getpid());
        auto started = DetachedProcess::spawn(program, arguments);
        if (!started) {
            logLine("MacCompanionMenuBarApp: relaunch spawn failed: " + started.error());
            return;
        }
        environment.mainQueue->async(environment.terminate);
    });
}

bool CompanionAppRelauncher::migrateLegacyBundleIfNeeded(const Bundle& bundleToMigrate, AppRelaunching& relauncher) {
    const auto& bundleDirectory = bundleToMigrate.directory();
    auto identifier = bundleToMigrate.infoValue("CFBundleIdentifier");
    if (!identifier || !identifier->is_string()) return false;
    const auto& table = migrationTable();
    auto entry = table.find(identifier->get<std::string>());
    if (entry == table.end()) return false;

    // A bundle given as "." from within /opt/Kestova becomes "/opt/Kestova/.", then
    // "/opt/Kestova/", and finally "/opt/Kestova", which has a real name to compare.
    const auto bundle = withoutTrailingSeparator(fs::absolute(bundleDirectory));
    const auto legacyName = directoryName(entry->second.legacyBundleName);
    const auto modernName = directoryName(entry->second.modernBundleName);
    // A bundle the user renamed to anything else is left alone.
    if (bundle.filename() != legacyName) return false;
    const auto target = bundle.parent_path() / modernName;

    std::error_code error;
    // symlink_status() does not follow links, so a dangling link at the target also counts as
    // existing. A missing target may set error, which is not read here; rename() below sets it
    // afresh.
    if (fs::exists(fs::symlink_status(target, error))) {
        auto trashed = Trash::moveToTrash(target);
        if (!trashed) {
            logLine("MacCompanionMenuBarApp: could not clear existing bundle at " + target.string() +
                    " before rename: " + trashed.error());
            // Nothing has been renamed yet, so false lets the caller go on launching under the
            // legacy name.
            return false;
        }
    }
    fs::rename(bundle, target, error);
    if (error) {
        logLine("MacCompanionMenuBarApp: failed to rename legacy bundle " + bundle.string() + " to " + target.string() +
                ": " + error.message());
        return false;
    }
    logLine("MacCompanionMenuBarApp: renamed legacy bundle " + legacyName + " to " + modernName);
    // Passes the new path, as the old one no longer exists. The true result means the relaunch was
    // requested, not that the new process has started.
    relauncher.relaunch(target);
    return true;
}

LiveAppRelauncher::LiveAppRelauncher(CompanionAppRelauncher::Environment environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<LiveAppRelauncher> LiveAppRelauncher::forThisProcess(std::shared_ptr<TaskQueue> mainQueue,
                                                                     std::function<void()> terminate,
                                                                     Scheduler& scheduler) {
    CompanionAppRelauncher::Environment environment;
    environment.executable = CompanionAppRelauncher::currentExecutable();
    environment.arguments = CompanionAppRelauncher::currentArguments();
    environment.backgroundQueue = &scheduler.globalQueue(Scheduler::QualityOfService::userInitiated);
    environment.mainQueue = std::move(mainQueue);
    environment.terminate = std::move(terminate);
    return std::make_shared<LiveAppRelauncher>(std::move(environment));
}

void LiveAppRelauncher::relaunch(const fs::path& bundleDirectory) {
    CompanionAppRelauncher::relaunch(bundleDirectory, environment_);
}

}  // namespace kestova
