/*
 * Ties a libpulse operation to one end handler and a cancel slot. follow() allocates a watch and
 * registers it as the operation's userdata; onState() waits for the operation to leave RUNNING,
 * releases everything, and only then calls the handler. followSuccess() adds the server's yes or
 * no, which a success callback stores in a flag before the operation ends.
 */
#include "platform/audio/PulseOperationWatch.h"

#include "platform/audio/PulseAudioError.h"

namespace kestova {

void PulseOperationWatch::follow(pa_context* context, pa_operation* operation, std::function<void()>& cancelSlot,
                                 EndHandler onEnd) {
    // Here onEnd runs before follow() returns, and cancelSlot is left as it was.
    if (!operation) {
        onEnd(Unexpected{pulseError(contextErrorCode(context))});
        return;
    }
    auto* watch = new PulseOperationWatch{context, std::move(onEnd), &cancelSlot};
    // Keeps the context valid for onState(), which reads its error after a cancelled operation.
    pa_context_ref(context);
    pa_operation_set_state_callback(operation, &PulseOperationWatch::onState, watch);
    cancelSlot = [operation] { pa_operation_cancel(operation); };
}

PulseOperationWatch::PulseOperationWatch(pa_context* context, EndHandler onEnd, std::function<void()>* cancelSlot)
    : context_(context), onEnd_(std::move(onEnd)), cancelSlot_(cancelSlot) {}

void PulseOperationWatch::onState(pa_operation* operation, void* userdata) {
    auto* watch = static_cast<PulseOperationWatch*>(userdata);
    const auto state = pa_operation_get_state(operation);
    if (state == PA_OPERATION_RUNNING) return;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    *watch->cancelSlot_ = nullptr;
    // Taken out of the watch, which is deleted before the handler runs. With the slot cleared and
    // the references dropped by then, the handler can start another operation on the same slot.
    auto onEnd = std::move(watch->onEnd_);
    // Read while the watch still holds its context reference, which is dropped just below.
    const int error = state == PA_OPERATION_DONE ? PA_OK : contextErrorCode(watch->context_);
    pa_operation_unref(operation);
    pa_context_unref(watch->context_);
    delete watch;
    if (error == PA_OK) {
        onEnd(Done{});
    } else {
        onEnd(Unexpected{pulseError(error)});
    }
}

void followSuccess(pa_context* context, std::function<void()>& cancelSlot,
                   const std::function<pa_operation*(bool* succeeded)>& start, PulseOperationWatch::EndHandler then) {
    // Lives until the watch ends, which comes after the success callback.
    auto succeeded = std::make_shared<bool>(false);
    PulseOperationWatch::follow(context, start(succeeded.get()), cancelSlot,
                                [succeeded, context, then = std::move(then)](Expected<Done, AudioPlatformError> done) {
                                    // A completed operation only means that the server answered;
                                    // the flag tells whether it agreed. An operation that didn't
                                    // complete keeps its own error.
                                    if (done && !*succeeded) done = Unexpected{pulseError(contextErrorCode(context))};
                                    then(std::move(done));
                                });
}

// libpulse reports success as a nonzero int. The userdata is the flag that followSuccess() owns.
void setContextSuccessFlag(pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

void setStreamSuccessFlag(pa_stream*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

}  // namespace kestova
