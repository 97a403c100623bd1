#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/Expected.h"
#include "platform/audio/AudioPlatform.h"

namespace kestova {

// Follows a libpulse operation to its end (done, cancelled, or its context
// gone, which cancels it) and reports whether it completed. While it runs,
// cancelSlot holds what cancels it; the watch clears the slot as it ends, so
// the slot's owner must live as long as onEnd.
//
// Threads: the audio thread, where the context belongs. The watch keeps the
// context referenced until the operation ends and frees itself then.
class PulseOperationWatch {
public:
    using EndHandler = std::function<void(Expected<Done, AudioPlatformError>)>;

    // A null operation (libpulse refused to start it) ends at once, with the
    // context's error.
    static void follow(pa_context* context, pa_operation* operation, std::function<void()>& cancelSlot,
                       EndHandler onEnd);

private:
    PulseOperationWatch(pa_context* context, EndHandler onEnd, std::function<void()>* cancelSlot);

    static void onState(pa_operation* operation, void* userdata);

    pa_context* context_;
    EndHandler onEnd_;
    std::function<void()>* cancelSlot_;
};

// A read whose callback fills in a value: `then` gets the value, or
// `missing` when the server sent none. Audio thread; cancelSlot as above.
template <class R>
void readValue(pa_context* context, std::function<void()>& cancelSlot,
               const std::function<pa_operation*(std::optional<R>*)>& start, AudioPlatformError missing,
               std::function<void(Expected<R, AudioPlatformError>)> then) {
    auto value = std::make_shared<std::optional<R>>();
    PulseOperationWatch::follow(context, start(value.get()), cancelSlot,
                                [value, missing, then = std::move(then)](Expected<Done, AudioPlatformError> done) {
                                    if (!done) {
                                        then(Unexpected{done.error()});
                                    } else if (!*value) {
                                        then(Unexpected{missing});
                                    } else {
                                        then(std::move(**value));
                                    }
                                });
}

// An operation that answers only with success or failure. start hands
// libpulse one of the callbacks below with the flag it is given; `then` gets
// Done, or the context's error when the server said no. Audio thread;
// cancelSlot as above.
void followSuccess(pa_context* context, std::function<void()>& cancelSlot,
                   const std::function<pa_operation*(bool* succeeded)>& start, PulseOperationWatch::EndHandler then);

// The success callbacks for followSuccess: they set the flag in userdata.
void setContextSuccessFlag(pa_context*, int success, void* userdata);
void setStreamSuccessFlag(pa_stream*, int success, void* userdata);

}  // namespace kestova
