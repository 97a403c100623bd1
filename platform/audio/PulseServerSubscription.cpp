#include "platform/audio/PulseServerSubscription.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <optional>

#include "platform/audio/PulseAudioError.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/PulseIntrospection.h"
#include "platform/audio/PulseOperationWatch.h"
#include "platform/audio/SilenceableHandler.h"

namespace kestova {

// Lives on the audio thread from its connect until teardown().
struct PulseServerSubscription::Core {
    using DefaultsAnswer = Expected<DefaultAudioDevices, AudioPlatformError>;

    std::shared_ptr<PulseConnection> connection;
    pa_context* context = nullptr;
    AudioPlatform::DefaultDevicesHandler onDefaults;
    // Set for a subscription to source changes, which also hears SOURCE events.
    std::function<void()> onSourceChanged;
    std::function<void()> onLost;
    bool lostReported = false;
    std::shared_ptr<PendingCall<std::shared_ptr<Core>>> connecting;
    // The defaults read just before subscribing, reported once it succeeds.
    std::optional<DefaultsAnswer> initialDefaults;
    std::weak_ptr<Core> self;
    // Set by a destructor that stopped waiting for the teardown.
    std::atomic<bool> silenced{false};

    void teardown() {
        if (!context) return;
        PulseConnection::releaseContext(context);
        context = nullptr;
        onDefaults = nullptr;
        onSourceChanged = nullptr;
        onLost = nullptr;
    }

    // Asks this connection for the default devices; `then` runs with the
    // answer (an error once the connection is torn down).
    void readDefaults(std::function<void(DefaultsAnswer)> then) {
        auto cancelSlot = std::make_shared<std::function<void()>>();
        PulseIntrospection::readDefaultDevices(
            context, *cancelSlot,
            [cancelSlot, then = std::move(then)](DefaultsAnswer devices) { then(std::move(devices)); });
    }

    void subscribed(Expected<Done, AudioPlatformError> done) {
        auto pending = std::exchange(connecting, nullptr);
        if (!pending) return;
        if (done && (!initialDefaults || !*initialDefaults)) {
            done = Unexpected{initialDefaults ? initialDefaults->error() : PulseIntrospection::noServerInformation()};
        }
        if (!done) {
            pending->finish(Unexpected{done.error()});
            teardown();
            return;
        }
        if (onDefaults) onDefaults(**initialDefaults);
        if (!pending->finish(self.lock())) teardown();
    }

    static void onState(pa_context* context, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        const auto state = pa_context_get_state(context);
        if (core->connecting) {
            if (state == PA_CONTEXT_READY) {
                auto keep = core->self.lock();
                pa_context_set_subscribe_callback(context, &Core::onEvent, core);
                // Both requests go out at once and the server answers them in
                // order, so a change after the read comes as an event.
                core->readDefaults([keep](DefaultsAnswer devices) { keep->initialDefaults = std::move(devices); });
                const auto mask = core->onSourceChanged ? static_cast<pa_subscription_mask_t>(
                                                              PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE)
                                                        : PA_SUBSCRIPTION_MASK_SERVER;
                followSuccess(
                    context, core->connecting->cancel,
                    [context, mask](bool* succeeded) {
                        return pa_context_subscribe(context, mask, &setContextSuccessFlag, succeeded);
                    },
                    [keep](Expected<Done, AudioPlatformError> done) { keep->subscribed(std::move(done)); });
            } else if (!PA_CONTEXT_IS_GOOD(state)) {
                auto keep = core->self.lock();
                auto pending = std::exchange(core->connecting, nullptr);
                pending->cancel = nullptr;
                pending->finish(Unexpected{pulseError(contextErrorCode(context))});
                core->teardown();
            }
            return;
        }
        if (PA_CONTEXT_IS_GOOD(state) || core->lostReported) return;
        core->lostReported = true;
        if (core->onLost) core->onLost();
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        auto* core = static_cast<Core*>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (core->onSourceChanged &&
            (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER)) {
            core->onSourceChanged();
            return;
        }
        if (facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
        // Read on this connection: the answer reflects the change this
        // event announced.
        core->readDefaults([weak = core->self](DefaultsAnswer devices) {
            auto alive = weak.lock();
            if (alive && devices && alive->onDefaults) alive->onDefaults(*devices);
        });
    }
};

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseServerSubscription::open(
    const std::shared_ptr<PulseConnection>& connection, AudioPlatform::DefaultDevicesHandler onDefaults,
    std::function<void()> onSourceChanged, std::function<void()> onLost) {
    using CorePtr = std::shared_ptr<Core>;
    const char* what = onSourceChanged ? "a subscription to source changes" : "a subscription to the default devices";
    auto subscribed = connection->bridge().call<CorePtr>(
        what, [connection, onDefaults = std::move(onDefaults), onSourceChanged = std::move(onSourceChanged),
               onLost = std::move(onLost)](const auto& pending) mutable {
            auto core = std::make_shared<Core>();
            core->self = core;
            core->connection = connection;
            core->onDefaults = unlessSilenced(core->silenced, std::move(onDefaults));
            core->onSourceChanged = unlessSilenced(core->silenced, std::move(onSourceChanged));
            core->onLost = unlessSilenced(core->silenced, std::move(onLost));
            core->connecting = pending;
            auto context = connection->newContext(&Core::onState, core.get());
            if (!context) {
                core->connecting = nullptr;
                pending->finish(Unexpected{context.error()});
                return;
            }
            core->context = *context;
            // Until it is subscribed the pending call holds the core.
            pending->cancel = [core] {
                core->connecting = nullptr;
                core->teardown();
            };
        });
    if (!subscribed) return Unexpected{subscribed.error()};
    return std::unique_ptr<AudioServerSubscription>(new PulseServerSubscription(std::move(*subscribed)));
}

PulseServerSubscription::PulseServerSubscription(std::shared_ptr<Core> core)
    : connection_(core->connection), core_(std::move(core)) {}

PulseServerSubscription::~PulseServerSubscription() {
    std::weak_ptr<Core> watched = core_;
    // The task owns the core: if the wait gives up, the core and its context
    // stay alive until the audio thread tears them down.
    if (connection_->bridge().runAndWait("the subscription's disconnect",
                                         [core = std::move(core_)] { core->teardown(); })) {
        return;
    }
    if (auto core = watched.lock()) core->silenced.store(true, std::memory_order_release);
}

}  // namespace kestova
