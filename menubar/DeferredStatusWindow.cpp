/*
 * Forwards calls to a window that the factory makes on the first show(), with its callbacks
 * connected before it appears.
 */
#include "menubar/DeferredStatusWindow.h"

#include <utility>

namespace kestova {

DeferredStatusWindow::DeferredStatusWindow(Factory build) : build_(std::move(build)) {}

void DeferredStatusWindow::show(bool activate) {
    if (!window_) {
        window_ = build_();
        // This object owns the window, so the window never calls it after it is gone.
        window_->onCommand = [this](StatusWindowCommand command) {
            if (onCommand) onCommand(command);
        };
        window_->onCloseRequested = [this] {
            if (onCloseRequested) onCloseRequested();
        };
        // Runs before the window is shown, so its first appearance already has the current
        // content.
        if (presentation_) window_->update(*presentation_);
    }
    window_->show(activate);
}

void DeferredStatusWindow::hide() {
    if (window_) window_->hide();
}

void DeferredStatusWindow::update(const StatusWindowPresentation& presentation) {
    if (window_) {
        window_->update(presentation);
    } else {
        // Only the latest is kept; once the window exists, updates bypass this copy.
        presentation_ = presentation;
    }
}

}  // namespace kestova
