/*
 * Turns Qt's application state signal into became-active and resigned-active callbacks. The
 * constructor reads the current state, so stateChanged() can drop signals that change nothing,
 * such as a move between two inactive states. active_ is updated before the callbacks run, so
 * isActive() already gives the new answer inside them.
 */
#include "platform/qt/QtApplicationActivation.h"

#include <QGuiApplication>
#include <vector>

namespace kestova {

QtApplicationActivation::QtApplicationActivation()
    : active_(QGuiApplication::applicationState() == Qt::ApplicationActive) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { stateChanged(state == Qt::ApplicationActive); });
}

bool QtApplicationActivation::isActive() const {
    return active_;
}

ApplicationActivationObserving::ObserverId QtApplicationActivation::addObserver(std::function<void()> onBecameActive,
                                                                                std::function<void()> onResignedActive) {
    const auto id = nextId_++;
    observers_.emplace(id, Observer{std::move(onBecameActive), std::move(onResignedActive)});
    return id;
}

void QtApplicationActivation::removeObserver(ObserverId id) {
    observers_.erase(id);
}

void QtApplicationActivation::stateChanged(bool active) {
    if (active == active_) return;
    active_ = active;
    // An observer may remove itself (or another) while being told.
    std::vector<ObserverId> ids;
    // An observer added during the round has no id in this list and first hears of the next
    // change.
    for (const auto& [id, observer] : observers_) ids.push_back(id);
    for (auto id : ids) {
        auto found = observers_.find(id);
        if (found == observers_.end()) continue;
        // A copy, so a callback that removes its own entry does not destroy itself while running.
        auto callback = active ? found->second.onBecameActive : found->second.onResignedActive;
        if (callback) callback();
    }
}

}  // namespace kestova
