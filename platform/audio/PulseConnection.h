#pragma once

#include <pulse/pulseaudio.h>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AsioPulseMainLoop.h"
#include "platform/audio/AudioThreadBridge.h"

namespace kestova {

// The loop and the shared server connection, which every call of the
// platform but the subscriptions uses, and the bridge that hands the calls
// to the audio thread.
//
// Threads: make(), bridge() and callOnReadyContext() from any thread; every
// other member on the audio thread only. The last owner may let go of it on
// any thread: it is then destroyed on the audio thread (its context and loop
// belong there).
class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
public:
    static std::shared_ptr<PulseConnection> make(boost::asio::any_io_executor executor,
                                                 std::chrono::milliseconds limit);
    ~PulseConnection();

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    const AudioThreadBridge& bridge() const { return bridge_; }

    // One call on the shared connection: op runs on the audio thread with
    // the ready context and answers through the pending call. Waits up to
    // the bridge's limit, connecting included.
    template <class R>
    Expected<R, AudioPlatformError> callOnReadyContext(
        std::string what, std::function<void(pa_context*, const std::shared_ptr<PendingCall<R>>&)> op) {
        return bridge_.call<R>(std::move(what), [this, op = std::move(op)](const std::shared_ptr<PendingCall<R>>& pending) {
            pending->cancel = [alive = shared_from_this()] { alive->abandonConnecting(); };
            withContext([pending, op](Expected<pa_context*, AudioPlatformError> context) {
                pending->cancel = nullptr;
                if (!context) {
                    pending->finish(Unexpected{context.error()});
                    return;
                }
                op(*context, pending);
            });
        });
    }

    // Hands the shared connection to ready once it is READY, connecting (again)
    // when there is none or it died; callers asking meanwhile share one attempt.
    void withContext(std::function<void(Expected<pa_context*, AudioPlatformError>)> ready);

    // Gives up a connection attempt that a caller stopped waiting for.
    void abandonConnecting();

    // A context of its own, connecting; stateCallback hears of its progress.
    Expected<pa_context*, AudioPlatformError> newContext(pa_context_notify_cb_t stateCallback, void* userdata);

    // Disconnects a context of ours, silencing its callbacks first.
    static void releaseContext(pa_context* context);

private:
    PulseConnection(boost::asio::any_io_executor executor, std::chrono::milliseconds limit);

    static void onSharedState(pa_context* context, void* userdata);
    void failWaiters(const AudioPlatformError& error);

    AudioThreadBridge bridge_;
    AsioPulseMainLoop loop_;
    pa_context* context_ = nullptr;
    std::vector<std::function<void(Expected<pa_context*, AudioPlatformError>)>> waiters_;
};

}  // namespace kestova
