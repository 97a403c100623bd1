#pragma once

#include <optional>

namespace kestova {

// Access to the default input device's volume (a scalar 0.0...1.0). Every
// operation looks the default input device up afresh.
class InputVolumeControlling {
public:
    virtual ~InputVolumeControlling() = default;

    virtual bool hasDefaultInputDevice() = 0;
    virtual bool supportsInputVolume() = 0;
    virtual std::optional<float> inputVolume() = 0;
    // Writes the scalar clamped to 0.0...1.0; false when there is no device or
    // the write failed.
    virtual bool setInputVolume(float scalar) = 0;
};

}  // namespace kestova
