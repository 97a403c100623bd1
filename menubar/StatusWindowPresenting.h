#pragma once

#include <functional>

#include "menubar/StatusWindowPresentation.h"

namespace kestova {

// The status window as its flow drives it: shown where no tray exists, it
// draws a presentation and reports its buttons and close requests.
//
// Thread contract: every member is called on the main queue, and the
// callbacks are invoked there. An unset callback is skipped.
class StatusWindowPresenting {
public:
    virtual ~StatusWindowPresenting() = default;

    // A button was pressed.
    std::function<void(StatusWindowCommand)> onCommand;
    // The close cross, Escape or the window system's close; the window stays
    // until the flow hides it.
    std::function<void()> onCloseRequested;

    // Shows the window. activate: brought to the front with the keyboard
    // (the user asked for it); otherwise shown without taking the keyboard
    // and below the companion's other windows.
    virtual void show(bool activate) = 0;
    virtual void hide() = 0;
    virtual void update(const StatusWindowPresentation& presentation) = 0;
};

}  // namespace kestova
