#pragma once

#include <cstdint>
#include <functional>

namespace kestova {

// Whether the application has the user's focus, and changes to it (the
// desktop shell forwards its application state; headless has none).
//
// Thread contract: called on the main queue; observers are invoked on the
// main queue. An observer is never invoked after its removal returned.
class ApplicationActivationObserving {
public:
    using ObserverId = std::uint64_t;

    virtual ~ApplicationActivationObserving() = default;

    virtual bool isActive() const = 0;
    // onBecameActive: the application gained focus; onResignedActive: it lost it.
    virtual ObserverId addObserver(std::function<void()> onBecameActive, std::function<void()> onResignedActive) = 0;
    virtual void removeObserver(ObserverId id) = 0;
};

}  // namespace kestova
