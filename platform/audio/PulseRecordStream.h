#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/audio/AudioPlatform.h"

namespace kestova {

class PulseConnection;

// A float32 record stream on the shared connection, connected paused by
// open() and started by start().
//
// Threads: open(), start() and the destructor block their caller up to the
// bridge's limit and may not run on the audio thread, except the destructor,
// which disconnects in place there. Its libpulse objects and the handlers
// live in a core on the audio thread, which this object reaches only through
// tasks; the core lives from before the connect until the disconnect. A
// destructor whose wait passes the limit logs it and returns: the handlers
// are silenced at once, and the core (libpulse's stream included) stays
// with the disconnect task until the audio thread runs it, or leaks if it
// never does, rather than being freed under libpulse.
class PulseRecordStream final : public AudioRecordStream {
public:
    static Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> open(
        const std::shared_ptr<PulseConnection>& connection, const std::string& sourceName, AudioFormat format,
        std::size_t fragmentFrames);

    ~PulseRecordStream() override;

    AudioFormat format() const override { return format_; }
    Expected<Done, AudioPlatformError> start(AudioBlockHandler onBlock, AudioStreamFailureHandler onFailure) override;

private:
    struct Core;

    explicit PulseRecordStream(std::shared_ptr<Core> core);

    std::shared_ptr<PulseConnection> connection_;
    std::shared_ptr<Core> core_;
    AudioFormat format_;
};

}  // namespace kestova
