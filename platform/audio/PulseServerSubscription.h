#pragma once

#include <functional>
#include <memory>

#include "platform/audio/AudioPlatform.h"

namespace kestova {

class PulseConnection;

// A connection of its own to the server that reports the default devices
// (onDefaults), or, with onSourceChanged set, every source or server change
// (onSourceChanged), and its loss (onLost, once).
//
// Threads: open() and the destructor block their caller up to the bridge's
// limit and may not run on the audio thread, except the destructor, which
// disconnects in place there. The handlers run on the audio thread. The
// context and the handlers live in a core on the audio thread from the
// connect until the disconnect. A destructor whose wait passes the limit
// logs it and returns: the handlers are silenced at once, and the core
// (libpulse's context included) stays with the disconnect task until the
// audio thread runs it, or leaks if it never does, rather than being freed
// under libpulse.
class PulseServerSubscription final : public AudioServerSubscription {
public:
    static Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> open(
        const std::shared_ptr<PulseConnection>& connection, AudioPlatform::DefaultDevicesHandler onDefaults,
        std::function<void()> onSourceChanged, std::function<void()> onLost);

    ~PulseServerSubscription() override;

private:
    struct Core;

    explicit PulseServerSubscription(std::shared_ptr<Core> core);

    std::shared_ptr<PulseConnection> connection_;
    std::shared_ptr<Core> core_;
};

}  // namespace kestova
