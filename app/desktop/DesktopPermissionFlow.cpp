#include "app/desktop/DesktopPermissionFlow.h"

#include "core/Log.h"
#include "core/Scheduler.h"
#include "permissions/MicrophonePermissionService.h"
#include "permissions/PermissionFlowCoordinator.h"
#include "permissions/PermissionSnapshotBuilder.h"
#include "permissions/SecureConnectionPermissionService.h"
#include "permissions/SystemAudioPermissionFallback.h"
#include "permissions/SystemAudioPermissionService.h"
#include "permissions/SystemSettingsOpener.h"

namespace kestova {

namespace {

class CoordinatorFlow final : public PermissionFlowControlling {
public:
    explicit CoordinatorFlow(std::shared_ptr<PermissionFlowCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}
    void start() override { coordinator_->start(); }
    void stop() override { coordinator_->stop(); }

private:
    std::shared_ptr<PermissionFlowCoordinator> coordinator_;
};

// Stands in for the permissions window until it is part of the build: the
// rows go to the log.
class PermissionsWindowStandIn final : public PermissionsPopupControlling {
public:
    void show() override { logLine("MacCompanionMenuBarApp: permissions window (not in this build): show"); }
    void update(const PermissionSnapshot& snapshot) override {
        logLine(std::string("MacCompanionMenuBarApp: permissions window (not in this build): allGranted=") +
                (snapshot.allGranted() ? "true" : "false"));
    }
    void hide() override {}
};

// Stands in for the relauncher until it is part of the build.
class RelauncherStandIn final : public AppRelaunching {
public:
    void relaunch(const std::filesystem::path& bundleDirectory) override {
        logLine("MacCompanionMenuBarApp: relaunch from " + bundleDirectory.string() +
                " is not part of this build; restart Kestova to apply the change");
    }
};

}  // namespace

std::shared_ptr<PermissionFlowControlling> DesktopPermissionFlow::make(Parts parts) {
    auto& scheduler = SystemScheduler::shared();
    PermissionFlowCoordinator::Collaborators collaborators;
    collaborators.runtime = parts.runtime;
    collaborators.microphoneService = std::make_shared<MicrophonePermissionService>(parts.mainQueue, scheduler);
    collaborators.systemAudioService = std::make_shared<SystemAudioPermissionService>(parts.mainQueue, scheduler);
    collaborators.secureConnectionService =
        std::make_shared<SecureConnectionPermissionService>(parts.mainQueue, scheduler, parts.bundleDirectory);
    collaborators.settingsOpener = std::make_shared<SystemSettingsOpener>();
    collaborators.popupController = std::make_shared<PermissionsWindowStandIn>();
    collaborators.statusBarPresenter = parts.statusBar;
    collaborators.snapshotBuilder = std::make_shared<PermissionSnapshotBuilder>(parts.bundleDirectory);
    collaborators.alertPresenter = parts.alertPresenter;
    collaborators.application = parts.application;
    collaborators.appRelauncher = std::make_shared<RelauncherStandIn>();
    collaborators.webAppLauncher = parts.webAppLauncher;
    collaborators.bundleDirectory = parts.bundleDirectory;
    collaborators.mainQueue = parts.mainQueue;
    PermissionFlowTiming timing;
    timing.systemAudioFallbackRelaunchDelay = std::chrono::milliseconds(3000);
    timing.systemAudioFallbackResolutionDelay = std::chrono::milliseconds(500);
    return std::make_shared<CoordinatorFlow>(PermissionFlowCoordinator::create(std::move(collaborators), timing));
}

}  // namespace kestova
