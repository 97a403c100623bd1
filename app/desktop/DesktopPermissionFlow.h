#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "permissions/AppRelaunching.h"
#include "platform/ApplicationActivationObserving.h"
#include "app/PermissionFlowControlling.h"
#include "permissions/RuntimeControlling.h"
#include "core/TaskQueue.h"
#include "menubar/StatusBarPresenting.h"
#include "permissions/PermissionFlowAlertPresenting.h"
#include "platform/Bundle.h"
#include "webshell/WebAppLaunching.h"

namespace kestova {

// Builds the permission flow of the desktop shell: the coordinator with the
// Linux permission services, the permissions window and the relauncher.
//
// Thread contract: main thread only.
namespace DesktopPermissionFlow {

struct Parts {
    std::shared_ptr<RuntimeControlling> runtime;
    std::shared_ptr<StatusBarPresenting> statusBar;
    std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter;
    std::shared_ptr<ApplicationActivationObserving> application;
    std::shared_ptr<WebAppLaunching> webAppLauncher;
    std::shared_ptr<AppRelaunching> relauncher;
    // Required: the process's bundle, whose dictionary is already read.
    std::optional<Bundle> bundle;
    std::shared_ptr<TaskQueue> mainQueue;
    // Optional; on the main queue: the microphone warning as the tray shows
    // it, and the recording state as the runtime reports it.
    std::function<void(MicrophoneWarning)> onMicrophoneWarningChanged;
    std::function<void(bool)> onRecordingStateChanged;
};

std::shared_ptr<PermissionFlowControlling> make(Parts parts);

}  // namespace DesktopPermissionFlow

}  // namespace kestova
