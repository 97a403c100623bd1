/*
 * Wires up the permission flow: make() fills the coordinator's collaborators from the caller's
 * Parts, adds the services it builds on one shared scheduler, main queue and bundle, and creates
 * the coordinator. The result is wrapped so that the caller sees just start, stop and a yes-or-no
 * question about missing permissions. make() itself never calls start(); that is left to whoever
 * holds the returned object.
 */
#include "app/desktop/DesktopPermissionFlow.h"

#include "core/Scheduler.h"
#include "platform/PortHolder.h"
#include "permissions/DeferredPermissionsPopup.h"
#include "permissions/MicrophonePermissionService.h"
#include "permissions/PermissionFlowCoordinator.h"
#include "permissions/PermissionSnapshotBuilder.h"
#include "permissions/PermissionsPopupController.h"
#include "permissions/SecureConnectionPermissionService.h"
#include "permissions/SystemAudioPermissionService.h"
#include "permissions/SystemSettingsOpener.h"

namespace kestova {

namespace {

// Shares ownership of the coordinator, so the coordinator lives at least as long as this wrapper
// does.
class CoordinatorFlow final : public PermissionFlowControlling {
public:
    explicit CoordinatorFlow(std::shared_ptr<PermissionFlowCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}
    void start() override { coordinator_->start(); }
    void stop() override { coordinator_->stop(); }
    // Asks the coordinator for its snapshot on each call and keeps no copy, so the answer follows
    // the coordinator's state. One permission that is not granted is enough for true.
    bool hasMissingPermission() const override { return !coordinator_->permissionSnapshot().allGranted(); }

private:
    std::shared_ptr<PermissionFlowCoordinator> coordinator_;
};

}  // namespace

std::shared_ptr<PermissionFlowControlling> DesktopPermissionFlow::make(Parts parts) {
    auto& scheduler = SystemScheduler::shared();
    // value() throws std::bad_optional_access when the bundle was left out, before any service is
    // built. The reference points into parts and ends with this call, which is why the popup
    // factory below captures the bundle by copy.
    const Bundle& bundle = parts.bundle.value();
    PermissionFlowCoordinator::Collaborators collaborators;
    collaborators.runtime = parts.runtime;
    // One audio-server connection for every check of both services.
    const auto audioPlatform = pulseAudioPlatformFactory();
    collaborators.microphoneService =
        std::make_shared<MicrophonePermissionService>(parts.mainQueue, scheduler, audioPlatform);
    collaborators.systemAudioService =
        std::make_shared<SystemAudioPermissionService>(parts.mainQueue, scheduler, audioPlatform);
    collaborators.secureConnectionService =
        std::make_shared<SecureConnectionPermissionService>(parts.mainQueue, scheduler, bundle);
    collaborators.settingsOpener = std::make_shared<SystemSettingsOpener>();
    // The window is built when it first shows: a start with every permission
    // granted never loads it.
    collaborators.popupController = std::make_shared<DeferredPermissionsPopup>(
        [bundle] { return std::make_unique<PermissionsPopupController>(bundle); });
    collaborators.statusBarPresenter = parts.statusBar;
    collaborators.snapshotBuilder = std::make_shared<PermissionSnapshotBuilder>(bundle);
    collaborators.alertPresenter = parts.alertPresenter;
    collaborators.application = parts.application;
    collaborators.appRelauncher = parts.relauncher;
    collaborators.webAppLauncher = parts.webAppLauncher;
    collaborators.bundleDirectory = bundle.directory();
    collaborators.mainQueue = parts.mainQueue;
    collaborators.checkQueue = scheduler.makeSerialQueue("MacCompanionMenuBarApp.PermissionChecks");
    // The servers listen on 127.0.0.1 first: that is the address a held port keeps them from.
    collaborators.isPortHeld = [](std::uint16_t port) {
        // Calls the free function, not the collaborator of the same name that is being assigned.
        return isPortHeld(boost::asio::ip::address_v4::loopback(), port);
    };
    // The collaborators are moved from here on and must not be read again. Both callbacks are set
    // before the flow is returned, so they are in place before the caller can start it.
    auto coordinator = PermissionFlowCoordinator::create(std::move(collaborators));
    coordinator->onMicrophoneWarningChanged = std::move(parts.onMicrophoneWarningChanged);
    coordinator->onRecordingStateChanged = std::move(parts.onRecordingStateChanged);
    return std::make_shared<CoordinatorFlow>(std::move(coordinator));
}

}  // namespace kestova
