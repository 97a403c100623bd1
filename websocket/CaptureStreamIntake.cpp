/*
 * Cuts captured audio into frames on the calling thread, then posts whole frames and state changes
 * to the server's queue and raw chunks to the dump's queue, if there is one.
 */
#include "websocket/CaptureStreamIntake.h"

#include "core/WeakCallback.h"

namespace kestova {

CaptureStreamIntake::CaptureStreamIntake(std::shared_ptr<TaskQueue> serverQueue, std::shared_ptr<TaskQueue> dumpQueue,
                                         std::weak_ptr<Receiver> receiver)
    : serverQueue_(std::move(serverQueue)), dumpQueue_(std::move(dumpQueue)), receiver_(std::move(receiver)) {}

void CaptureStreamIntake::takeChunk(PcmChunk chunk) {
    // Framing comes first because the chunk is moved into the dump's task below.
    auto frames = framing_.append(chunk);
    if (dumpQueue_) {
        dumpQueue_->async(weakCallback(receiver_, [chunk = std::move(chunk)](Receiver& receiver) {
            receiver.receiveDumpChunk(chunk);
        }));
    }
    if (frames.empty()) return;
    serverQueue_->async(
        weakCallback(receiver_, [frames = std::make_shared<std::vector<std::string>>(std::move(frames))](
                                    Receiver& receiver) { receiver.receiveFrames(*frames); }));
}

void CaptureStreamIntake::captureStateChanged(CompanionNativeCaptureState state) {
    // Other states leave the waiting part of a frame alone, so later audio can still complete it.
    if (state == CompanionNativeCaptureState::starting || state == CompanionNativeCaptureState::recovering) {
        framing_.discardPending();
    }
    serverQueue_->async(weakBind(receiver_, &Receiver::receiveCaptureState, state));
}

}  // namespace kestova
