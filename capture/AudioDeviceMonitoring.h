#pragma once

#include <functional>

namespace kestova {

// Tells its owner when the user's default input or output device changes.
// The callbacks run on the monitor's own queue; owners move the work to
// their own queue.
class AudioDeviceMonitoring {
public:
    virtual ~AudioDeviceMonitoring() = default;

    std::function<void()> onDefaultInputChanged;
    std::function<void()> onDefaultOutputChanged;

    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace kestova
