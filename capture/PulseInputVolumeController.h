#pragma once

#include <memory>

#include "capture/InputVolumeControlling.h"
#include "platform/audio/AudioPlatform.h"

namespace kestova {

// The default source's volume on the audio server: the average over its
// channels as a scalar (1.0 = the server's normal level), written to every
// channel. Each operation looks the default source up afresh.
class PulseInputVolumeController final : public InputVolumeControlling {
public:
    explicit PulseInputVolumeController(std::shared_ptr<AudioPlatform> platform);

    bool hasDefaultInputDevice() override;
    bool supportsInputVolume() override;
    std::optional<float> inputVolume() override;
    bool setInputVolume(float scalar) override;

private:
    std::shared_ptr<AudioPlatform> platform_;
};

}  // namespace kestova
