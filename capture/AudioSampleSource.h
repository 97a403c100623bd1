#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/TaskQueue.h"

namespace kestova {

// A chunk of captured audio: signed 16-bit little-endian mono samples at
// 16000 Hz, no header. Its length is even and never zero. The same bytes go
// out on the WebSocket.
using PcmChunk = std::vector<std::uint8_t>;

// What every capture pipeline presents to its consumer. The consumer sets
// onSamples once, then for each recording configure(...) and start(), and
// stop() when the recording ends. onSamples runs on the source's own serial
// queue, never concurrently for one source; after stop() no chunk arrives.
// Each chunk is handed over: the consumer may keep or change it.
class AudioSampleSource {
public:
    static constexpr int kOutputSampleRate = 16000;
    static constexpr int kOutputChannels = 1;
    static constexpr int kDefaultBufferSize = 32768;

    using SamplesCallback = std::function<void(PcmChunk)>;

    virtual ~AudioSampleSource() = default;

    // Set once by the consumer before the first start().
    SamplesCallback onSamples;
    // Set once by the consumer before the first start(): the running capture
    // died under the source (the audio server went away, the device was
    // removed). The source does not restart by itself. Runs on the audio
    // server's thread: it may only hand the news on.
    std::function<void()> onCaptureLost;

    // Stores the values; a source without a use for one ignores it.
    virtual void configure(int bufferSize, float micGain, float systemAudioGain) = 0;
    // True once capture runs (the mixed source: once it owns a system-audio
    // source, with the outcome reported later through its state callback).
    virtual bool start() = 0;
    // Safe when not running.
    virtual void stop() = 0;

    // The serial queue on which start() does its work, if the source has
    // one: a caller may run start() as a task there (start() then runs in
    // place) instead of keeping a thread of its own to wait in it. Null: the
    // caller provides the thread.
    virtual std::shared_ptr<TaskQueue> startQueue() const { return nullptr; }

    // True while the device behind this source is muted at the audio server,
    // so the silence it delivers is the user's choice, not a broken capture.
    // Up to date for a chunk by the time that chunk is delivered. Any thread.
    virtual bool isMutedAtSource() const { return false; }
    // True when the device behind this source is the monitor of an output
    // (the server's default input when no microphone is connected): what it
    // delivers is the speakers' sound, not a voice. Set by the start that
    // chose the device. Any thread.
    virtual bool isMonitorOfOutput() const { return false; }
};

}  // namespace kestova
