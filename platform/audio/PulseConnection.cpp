/*
 * Shares one PulseAudio context among callers, all work on it running on the audio thread. A
 * request arrives through callOnReadyContext(), which reaches withContext(): a READY context is
 * handed over at once, otherwise the request joins waiters_ and a connection attempt starts unless
 * one is under way. onSharedState() later empties waiters_ with the context or an error. A dead
 * context stays in context_ until the next request replaces it or the connection is destroyed.
 */
#include "platform/audio/PulseConnection.h"

#include <boost/asio/post.hpp>

#include "platform/audio/PulseAudioError.h"

namespace kestova {

PulseConnection::PulseConnection(boost::asio::any_io_executor executor, std::chrono::milliseconds limit)
    : bridge_(executor, limit), loop_(executor) {}

PulseConnection::~PulseConnection() {
    // On the audio thread (see the deleter in make()).
    if (context_) releaseContext(context_);
    failWaiters(pulseError(PA_ERR_CONNECTIONTERMINATED));
}

std::shared_ptr<PulseConnection> PulseConnection::make(boost::asio::any_io_executor executor,
                                                       std::chrono::milliseconds limit) {
    auto* connection = new PulseConnection(executor, limit);
    return std::shared_ptr<PulseConnection>(connection, [](PulseConnection* doomed) {
        if (doomed->bridge_.onAudioThread()) {
            delete doomed;
        } else {
            // A copy: the task may delete the connection before post() returns.
            auto audioExecutor = doomed->bridge_.executor();
            boost::asio::post(audioExecutor, [doomed] { delete doomed; });
        }
    });
}

void PulseConnection::withContext(std::function<void(Expected<pa_context*, AudioPlatformError>)> ready) {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        ready(context_);
        return;
    }
    // Queued before the connect, so that an immediate failure below reaches this caller through
    // failWaiters() like the rest.
    waiters_.push_back(std::move(ready));
    if (context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;  // connecting
    if (context_) releaseContext(std::exchange(context_, nullptr));
    auto connected = newContext(&PulseConnection::onSharedState, this);
    if (!connected) {
        failWaiters(connected.error());
        return;
    }
    context_ = *connected;
}

// Ends the attempt for everyone: one caller's timeout fails all waiters. A context that became
// READY meanwhile is kept.
void PulseConnection::abandonConnecting() {
    if (!context_ || pa_context_get_state(context_) == PA_CONTEXT_READY) return;
    releaseContext(std::exchange(context_, nullptr));
    failWaiters(pulseError(PA_ERR_TIMEOUT, "gave up connecting to the audio server after a call timed out"));
}

Expected<pa_context*, AudioPlatformError> PulseConnection::newContext(pa_context_notify_cb_t stateCallback,
                                                                      void* userdata) {
    pa_context* context = pa_context_new(loop_.api(), "Kestova Companion");
    if (!context) return Unexpected{pulseError(PA_ERR_INTERNAL, "cannot create audio server context")};
    pa_context_set_state_callback(context, stateCallback, userdata);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Read before the release, which may free the context.
        auto error = pulseError(contextErrorCode(context));
        releaseContext(context);
        return Unexpected{error};
    }
    return context;
}

// Also takes a failed context, which only needs its reference dropped. With the callbacks cleared
// first, the disconnect's own state change can't reach onSharedState().
void PulseConnection::releaseContext(pa_context* context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_context_disconnect(context);
    pa_context_unref(context);
}

void PulseConnection::onSharedState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        // Moved out first, because a waiter may call withContext() again and so change waiters_
        // during the loop.
        auto waiters = std::move(self->waiters_);
        for (auto& waiter : waiters) waiter(context);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        self->failWaiters(pulseError(contextErrorCode(context)));
    }
}

void PulseConnection::failWaiters(const AudioPlatformError& error) {
    auto waiters = std::move(waiters_);
    for (auto& waiter : waiters) waiter(Unexpected{error});
}

}  // namespace kestova
