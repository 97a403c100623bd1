#pragma once

#include <QObject>
#include <map>

#include "platform/ApplicationActivationObserving.h"

namespace kestova {

// Focus changes of the Qt application (QGuiApplication::applicationStateChanged):
// active when one of the companion's windows has the focus.
//
// Thread contract: main thread only; create it after the QGuiApplication.
class QtApplicationActivation final : public QObject, public ApplicationActivationObserving {
public:
    QtApplicationActivation();

    bool isActive() const override;
    ObserverId addObserver(std::function<void()> onBecameActive, std::function<void()> onResignedActive) override;
    void removeObserver(ObserverId id) override;

private:
    void stateChanged(bool active);

    struct Observer {
        std::function<void()> onBecameActive;
        std::function<void()> onResignedActive;
    };
    std::map<ObserverId, Observer> observers_;
    ObserverId nextId_ = 1;
    bool active_ = false;
};

}  // namespace kestova
