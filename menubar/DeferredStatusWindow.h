#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "menubar/StatusWindowPresenting.h"

namespace kestova {

// The status window, built the first time it is shown. Most desktops have a
// tray, so the window never shows there; built at start, its widgets would
// load fonts and draw the logo for nothing. Until then it keeps the last
// presentation and hands it to the window when it is built; hide() before
// that does nothing.
//
// Thread contract: main queue only, as the window it stands for; the built
// window lives as long as this object, and its callbacks reach this
// object's onCommand and onCloseRequested as they are when they fire.
class DeferredStatusWindow final : public StatusWindowPresenting {
public:
    using Factory = std::function<std::shared_ptr<StatusWindowPresenting>()>;

    explicit DeferredStatusWindow(Factory build);

    void show(bool activate) override;
    void hide() override;
    void update(const StatusWindowPresentation& presentation) override;

    bool isBuilt() const { return window_ != nullptr; }

private:
    Factory build_;
    std::shared_ptr<StatusWindowPresenting> window_;
    std::optional<StatusWindowPresentation> presentation_;
};

}  // namespace kestova
