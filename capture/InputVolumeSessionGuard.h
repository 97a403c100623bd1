#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "capture/InputVolumeControlling.h"

namespace kestova {

// Raises the default input's volume to a minimum while a recording runs and
// puts the level read at engage() back at restore(). Callers may come from
// any thread; the two operations exclude each other.
class InputVolumeSessionGuard {
public:
    InputVolumeSessionGuard(int minimumPercent, std::shared_ptr<InputVolumeControlling> controller);

    void engage();
    void restore();

    int minimumPercent() const { return minimumPercent_; }

    // scalar × 100 rounded to the nearest integer, halves away from zero.
    static int percentage(float scalar);

private:
    const int minimumPercent_;
    std::shared_ptr<InputVolumeControlling> controller_;
    std::mutex lock_;
    std::optional<float> savedScalar_;
};

}  // namespace kestova
