#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "permissions/PermissionsPopupControlling.h"

namespace kestova {

// The permissions window built the first time it is shown: until then it only
// keeps the latest snapshot, so a start whose permissions are all granted
// never loads the window's fonts, images and widgets. Once built, every call
// goes to the window, and the callbacks set on this object serve it.
//
// Thread contract: as PermissionsPopupControlling (main queue only); the
// factory runs there, inside the first show().
class DeferredPermissionsPopup final : public PermissionsPopupControlling {
public:
    using Factory = std::function<std::unique_ptr<PermissionsPopupControlling>()>;

    explicit DeferredPermissionsPopup(Factory makeWindow);

    void show() override;
    void update(const PermissionSnapshot& snapshot) override;
    void hide() override;

    bool isBuilt() const { return window_ != nullptr; }

private:
    Factory makeWindow_;
    std::unique_ptr<PermissionsPopupControlling> window_;
    std::optional<PermissionSnapshot> latestSnapshot_;
};

}  // namespace kestova
