#pragma once

#include <memory>

#include "app/PermissionFlowControlling.h"
#include "app/RuntimeControlling.h"
#include "core/TaskQueue.h"
#include "menubar/StatusBarPresenting.h"
#include "permissions/PermissionFlowAlertPresenting.h"

namespace kestova {

// The simplest flow the desktop shell can run: no permission onboarding,
// the runtime starts at once (with interactive trust) and the tray mirrors
// the recording state; start failures go to the alert. Used when the
// permission flow is not part of the build.
//
// Thread contract: main queue only. Runtime callbacks may arrive on any
// thread and are posted to the main queue; they hold the flow weakly.
class ImmediateStartFlow final : public PermissionFlowControlling,
                                 public std::enable_shared_from_this<ImmediateStartFlow> {
public:
    static std::shared_ptr<ImmediateStartFlow> create(std::shared_ptr<RuntimeControlling> runtime,
                                                      std::shared_ptr<StatusBarPresenting> statusBar,
                                                      std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter,
                                                      std::shared_ptr<TaskQueue> mainQueue);

    void start() override;
    void stop() override;

private:
    ImmediateStartFlow(std::shared_ptr<RuntimeControlling> runtime, std::shared_ptr<StatusBarPresenting> statusBar,
                       std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter,
                       std::shared_ptr<TaskQueue> mainQueue);

    const std::shared_ptr<RuntimeControlling> runtime_;
    const std::shared_ptr<StatusBarPresenting> statusBar_;
    const std::weak_ptr<PermissionFlowAlertPresenting> alertPresenter_;
    const std::shared_ptr<TaskQueue> mainQueue_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace kestova
