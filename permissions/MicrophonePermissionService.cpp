/*
 * Asks the audio server about the microphone: whether it may be used, and whether the default
 * source deserves a warning. The device watch runs on a serial queue of its own. It subscribes,
 * checks at once, and checks again after each change; a failed or lost subscription is tried again
 * by timer. Only a warning that differs from the last one reported is passed to the main queue.
 */
#include "permissions/MicrophonePermissionService.h"

#include <mutex>
#include <optional>

#include "core/Log.h"
#include "core/OneShotTimer.h"
#include "core/PostTaskAndReply.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

#include "permissions/PermissionModel.h"
#include "platform/audio/AudioPermissions.h"
#include "platform/audio/PulseAudioPlatform.h"

namespace kestova {

AudioPlatformFactory pulseAudioPlatformFactory() {
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<AudioPlatform> platform;
    };
    // Copies of the returned function share one state through the pointer, and the lock keeps two
    // simultaneous first calls from making two connections.
    return [shared = std::make_shared<Shared>()] {
        std::lock_guard lock(shared->mutex);
        if (!shared->platform) shared->platform = std::make_shared<PulseAudioPlatform>();
        return shared->platform;
    };
}

namespace {

// Takes the factory rather than the service, so a background task can run it without touching the
// service object.
int statusOf(const AudioPlatformFactory& makePlatform) {
    auto platform = makePlatform();
    switch (microphonePermission(*platform)) {
        case MicrophonePermission::granted: return MicrophoneAuthorizationStatus::authorized;
        case MicrophonePermission::denied: return MicrophoneAuthorizationStatus::denied;
        case MicrophonePermission::undetermined: break;
    }
    return MicrophoneAuthorizationStatus::notDetermined;
}

}  // namespace

MicrophonePermissionService::MicrophonePermissionService(std::shared_ptr<TaskQueue> mainQueue, Scheduler& scheduler,
                                                         AudioPlatformFactory makePlatform)
    : mainQueue_(std::move(mainQueue)), scheduler_(scheduler), makePlatform_(std::move(makePlatform)) {}

int MicrophonePermissionService::authorizationStatus() {
    return statusOf(makePlatform_);
}

namespace {

MicrophoneWarning warningOf(const AudioPlatformFactory& makePlatform) {
    auto source = makePlatform()->defaultSource();
    // Without a default source there is no device to warn about.
    if (!source) return MicrophoneWarning::none;
    // Only the source's properties are read here, not its sound, so silence is not judged.
    return microphoneWarningFor(source->isMonitor, source->muted, /*silent=*/false);
}

}  // namespace

MicrophoneWarning MicrophonePermissionService::deviceWarning() {
    return warningOf(makePlatform_);
}

// Lives on its own queue; the subscription's callbacks and the timers hold
// it weakly.
struct MicrophonePermissionService::DeviceWatch : std::enable_shared_from_this<DeviceWatch> {
    std::shared_ptr<TaskQueue> queue;
    std::shared_ptr<TaskQueue> mainQueue;
    AudioPlatformFactory makePlatform;
    std::function<void(MicrophoneWarning)> onChanged;
    std::unique_ptr<AudioServerSubscription> subscription;
    OneShotTimer debounce;
    OneShotTimer resubscribe;
    // Empty until the first check, so that one is always reported, even when the warning is none.
    std::optional<MicrophoneWarning> reported;
    // Limits a series of failed subscriptions to one log line; a success sets it back, so a later
    // series is logged again.
    bool loggedFailure = false;
    bool stopped = false;

    void subscribe() {
        KESTOVA_DCHECK_ON_QUEUE(queue);
        if (stopped) return;
        auto weak = weak_from_this();
        // The callbacks only post to the watch's queue and do no work where they are called. They
        // hold the watch weakly because it owns the subscription: a strong reference would keep
        // both alive in a cycle.
        auto subscribed = makePlatform()->subscribeSourceChanges(
            [weak, watchQueue = queue] { watchQueue->async(weakCallback(weak, [](DeviceWatch& self) { self.changed(); })); },
            [weak, watchQueue = queue] { watchQueue->async(weakCallback(weak, [](DeviceWatch& self) { self.lost(); })); });
        if (!subscribed) {
            if (!std::exchange(loggedFailure, true)) {
                logLine("MacCompanionMenuBarApp: cannot watch the microphone for changes: " + subscribed.error().message);
            }
            resubscribe.start(queue, kResubscribeInterval, weakCallback(weak, [](DeviceWatch& self) { self.subscribe(); }));
            return;
        }
        loggedFailure = false;
        subscription = std::move(*subscribed);
        // Catches whatever changed while no subscription was in place, at the start or after a
        // loss.
        check();
    }
    void changed() {
        KESTOVA_DCHECK_ON_QUEUE(queue);
        if (stopped) return;
        debounce.start(queue, kDeviceChangeDebounce, weakCallback(weak_from_this(), [](DeviceWatch& self) { self.check(); }));
    }
    void lost() {
        KESTOVA_DCHECK_ON_QUEUE(queue);
        // Released even when already stopped; resetting an empty pointer does nothing.
        subscription.reset();
        if (stopped) return;
        resubscribe.start(queue, kResubscribeInterval,
                          weakCallback(weak_from_this(), [](DeviceWatch& self) { self.subscribe(); }));
    }
    void check() {
        KESTOVA_DCHECK_ON_QUEUE(queue);
        if (stopped) return;
        const auto warning = warningOf(makePlatform);
        // Two changes that both end in muted give one callback; going back to none gives the next.
        if (reported == warning) return;
        reported = warning;
        // The callback is copied into the task, so its delivery does not need the watch to be
        // alive still.
        mainQueue->async([callback = onChanged, warning] { callback(warning); });
    }
    // Runs on the watch's queue, so it cannot overlap a check or a subscription. The flag makes
    // tasks that were queued earlier return without starting a timer again.
    void stop() {
        KESTOVA_DCHECK_ON_QUEUE(queue);
        stopped = true;
        debounce.cancel();
        resubscribe.cancel();
        subscription.reset();
    }
};

void MicrophonePermissionService::watchDeviceWarning(std::function<void(MicrophoneWarning)> onChanged) {
    // The first callback stays for the life of the service; a later call is ignored.
    if (deviceWatch_ || !onChanged) return;
    deviceWatch_ = std::make_shared<DeviceWatch>();
    deviceWatch_->queue = scheduler_.makeSerialQueue("MacCompanionMenuBarApp.MicrophoneWatch");
    deviceWatch_->mainQueue = mainQueue_;
    deviceWatch_->makePlatform = makePlatform_;
    deviceWatch_->onChanged = std::move(onChanged);
    // Posted after every member is filled in, since the watch's queue may run it at once.
    deviceWatch_->queue->async(weakCallback(std::weak_ptr(deviceWatch_), [](DeviceWatch& self) { self.subscribe(); }));
}

MicrophonePermissionService::~MicrophonePermissionService() {
    // The subscription goes on the watch's queue, which may wait for the
    // audio thread; the task keeps the watch until then.
    if (deviceWatch_) deviceWatch_->queue->async([watch = deviceWatch_] { watch->stop(); });
}

// The completion carries no result and runs on the main queue. The reply holds requests_ weakly,
// so it is dropped once that is gone.
void MicrophonePermissionService::requestAccess(std::function<void()> completion) {
    // Even the status is a server round trip: all of it off the main queue.
    // Nothing to ask on Linux: while the status is not determined, check once
    // more (a server may just have come up); the flow reads the status afresh
    // afterwards.
    postTaskAndReply(
        scheduler_.globalQueue(Scheduler::QualityOfService::userInitiated), mainQueue_, std::weak_ptr(requests_),
        [makePlatform = makePlatform_] {
            // The second answer is discarded on purpose; only asking matters here.
            if (statusOf(makePlatform) == MicrophoneAuthorizationStatus::notDetermined) statusOf(makePlatform);
        },
        [completion = std::move(completion)](Requests&) { completion(); });
}

}  // namespace kestova
