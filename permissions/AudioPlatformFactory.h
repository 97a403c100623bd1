#pragma once

#include <functional>
#include <memory>

#include "platform/audio/AudioPlatform.h"

namespace kestova {

// The audio platform one check asks; each check asks the server afresh.
// Called on the thread of the check. Tests hand in fakes.
using AudioPlatformFactory = std::function<std::shared_ptr<AudioPlatform>()>;

// One long-lived PulseAudio (or PipeWire-pulse) connection with the
// platform's timeout, made at the first call and handed to every check of
// the services sharing this factory; after the server went away, the next
// check connects again. Any thread.
AudioPlatformFactory pulseAudioPlatformFactory();

}  // namespace kestova
