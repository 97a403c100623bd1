#pragma once

#include <functional>
#include <memory>

#include "platform/audio/AudioPlatform.h"

namespace kestova {

// Makes a fresh connection to the audio server for one check; each check
// asks the server afresh. Tests hand in a fake.
using AudioPlatformFactory = std::function<std::shared_ptr<AudioPlatform>()>;

// A PulseAudio (or PipeWire-pulse) connection with the platform's timeout.
AudioPlatformFactory pulseAudioPlatformFactory();

}  // namespace kestova
