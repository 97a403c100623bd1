#pragma once

#include <functional>

#include "permissions/PermissionModel.h"

namespace kestova {

// The permissions window as the permission flow drives it.
//
// Thread contract: every member is called on the main queue, and the window
// invokes the callbacks on the main queue. Callbacks may be unset; an unset
// callback is skipped. The flow sets them once, in its start().
class PermissionsPopupControlling {
public:
    virtual ~PermissionsPopupControlling() = default;

    // A row's button was pressed (only rows whose button can be pressed).
    std::function<void(PermissionKind)> onPermissionButtonTapped;
    // The Continue button was pressed.
    std::function<void()> onContinueRequested;
    // The close button was pressed or the window was asked to close; the
    // window stays alive and the flow decides whether to hide it.
    std::function<void()> onCloseRequested;

    // Brings the application and the window to the front and redraws the
    // latest snapshot.
    virtual void show() = 0;
    // Redraws the rows; may be called while the window is hidden.
    virtual void update(const PermissionSnapshot& snapshot) = 0;
    // Orders the window out without destroying it.
    virtual void hide() = 0;
};

}  // namespace kestova
