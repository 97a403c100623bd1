#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "capture/AudioSampleSource.h"
#include "capture/CompanionNativeCaptureState.h"
#include "core/TaskQueue.h"
#include "websocket/SourceQueueFraming.h"

namespace kestova {

// Where the capture's audio enters the WebSocket server: the pipeline's
// sample and state callbacks, which run on the capture's own queue (the
// audio thread). Each chunk goes to the raw dump's queue when the dump is on
// and is cut into the session's frames right there, so that only a whole
// frame wakes the server's queue. A capture (re)start drops the part of a
// frame that waits: audio from before it never shares a frame with audio
// from after it.
//
// Thread contract: takeChunk() and captureStateChanged() on the capture's
// queue, in the capture's order, never concurrently; restartFraming() from
// any thread. What it posts holds the receiver weakly and does nothing once
// it is gone.
class CaptureStreamIntake {
public:
    // The server's side, called on the queues named.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // On the server's queue: the frames one chunk completed, in order.
        virtual void receiveFrames(std::vector<std::string>& frames) = 0;
        // On the server's queue, in order with the frames.
        virtual void receiveCaptureState(CompanionNativeCaptureState state) = 0;
        // On the dump's queue: every chunk as it came.
        virtual void receiveDumpChunk(const PcmChunk& chunk) = 0;
    };

    // dumpQueue: null when the dump is off.
    CaptureStreamIntake(std::shared_ptr<TaskQueue> serverQueue, std::shared_ptr<TaskQueue> dumpQueue,
                        std::weak_ptr<Receiver> receiver);

    CaptureStreamIntake(const CaptureStreamIntake&) = delete;
    CaptureStreamIntake& operator=(const CaptureStreamIntake&) = delete;

    // The chunk is framed, then handed on to the dump (when it is on).
    void takeChunk(PcmChunk chunk);
    void captureStateChanged(CompanionNativeCaptureState state);
    // Frames of frameBytes from the next chunk on (0: none, between sessions).
    void restartFraming(std::size_t frameBytes) { framing_.restart(frameBytes); }

private:
    const std::shared_ptr<TaskQueue> serverQueue_;
    const std::shared_ptr<TaskQueue> dumpQueue_;
    const std::weak_ptr<Receiver> receiver_;
    SourceQueueFraming framing_;
};

}  // namespace kestova
