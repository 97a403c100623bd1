/*
 * Stands in for a window that may never be needed. Before the first show(), update() overwrites
 * one stored snapshot and hide() does nothing. The first show() builds the window, connects its
 * callbacks and passes on the stored snapshot before displaying it.
 */
#include "permissions/DeferredPermissionsPopup.h"

namespace kestova {

DeferredPermissionsPopup::DeferredPermissionsPopup(Factory makeWindow) : makeWindow_(std::move(makeWindow)) {}

void DeferredPermissionsPopup::show() {
    if (!window_) {
        window_ = makeWindow_();
        // Read at each click, so callbacks set later still serve.
        window_->onPermissionButtonTapped = [this](PermissionKind kind) {
            if (onPermissionButtonTapped) onPermissionButtonTapped(kind);
        };
        window_->onContinueRequested = [this] {
            if (onContinueRequested) onContinueRequested();
        };
        window_->onCloseRequested = [this] {
            if (onCloseRequested) onCloseRequested();
        };
        if (latestSnapshot_) window_->update(*latestSnapshot_);
        // From here on update() goes straight to the window, so a kept copy would only grow stale.
        latestSnapshot_.reset();
    }
    window_->show();
}

void DeferredPermissionsPopup::update(const PermissionSnapshot& snapshot) {
    if (window_) {
        window_->update(snapshot);
    } else {
        latestSnapshot_ = snapshot;
    }
}

void DeferredPermissionsPopup::hide() {
    if (window_) window_->hide();
}

}  // namespace kestova
