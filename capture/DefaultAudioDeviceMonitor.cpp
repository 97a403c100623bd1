/*
 * Turns the audio platform's reports of the default devices into input and output change
 * callbacks. start() subscribes, and the platform's callbacks only post to the callback queue,
 * where handleDefaults() compares each report with the one before. A lost subscription is dropped
 * and retried on that same queue. Queued reports, losses and retries carry the generation of their
 * start and check it under lock_, so leftovers of an earlier start do nothing.
 */
#include "capture/DefaultAudioDeviceMonitor.h"

#include <utility>

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

std::shared_ptr<DefaultAudioDeviceMonitor> DefaultAudioDeviceMonitor::make(Scheduler& scheduler,
                                                                           std::shared_ptr<AudioPlatform> platform) {
    return std::shared_ptr<DefaultAudioDeviceMonitor>(new DefaultAudioDeviceMonitor(scheduler, std::move(platform)));
}

DefaultAudioDeviceMonitor::DefaultAudioDeviceMonitor(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform)
    : platform_(std::move(platform)), callbackQueue_(scheduler.makeSerialQueue("MacCompanionApp.DefaultAudioDeviceMonitor")) {}

DefaultAudioDeviceMonitor::~DefaultAudioDeviceMonitor() { stop(); }

void DefaultAudioDeviceMonitor::start() {
    std::lock_guard lock(lock_);
    if (isStarted_) return;
    isStarted_ = true;
    // The started flag alone cannot tell two starts apart: after start, stop, start, a retry from
    // the first carries 1 while the current generation is 2, so it is dropped.
    const std::uint64_t generation = ++startGeneration_;
    // Set before subscribing, because a first report arriving while subscribe() still runs would
    // otherwise be discarded.
    observing_->store(true);
    // Ahead of the new subscription's first report, which becomes the names
    // to compare against.
    callbackQueue_->async(weakBind(weak_from_this(), &DefaultAudioDeviceMonitor::forgetDefaults));
    auto subscription = subscribe(generation);
    if (!subscription) {
        const auto status = std::to_string(subscription.error().code);
        for (const char* name : {"default input", "default output", "default system output"}) {
            logLine(std::string("MacCompanionApp: failed to observe ") + name + " device changes: " + status);
        }
        return;
    }
    subscription_ = std::move(*subscription);
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> DefaultAudioDeviceMonitor::subscribe(
    std::uint64_t generation) {
    // Both run on the platform's thread: they only hand the news to our queue.
    return platform_->subscribeDefaultDevices(
        [queue = callbackQueue_, weak = weak_from_this(), observing = observing_,
         generation](const DefaultAudioDevices& devices) {
            // Reads the flag without lock_, which is held during the subscribe call. It only
            // filters early; handleDefaults() makes the binding check.
            if (!observing->load()) return;
            queue->async(weakBind(weak, &DefaultAudioDeviceMonitor::handleDefaults, generation, devices));
        },
        [queue = callbackQueue_, weak = weak_from_this(), generation] {
            queue->async(weakBind(weak, &DefaultAudioDeviceMonitor::handleSubscriptionLost, generation));
        });
}

void DefaultAudioDeviceMonitor::handleSubscriptionLost(std::uint64_t generation) {
    KESTOVA_DCHECK_ON_QUEUE(callbackQueue_);
    std::unique_ptr<AudioServerSubscription> dead;
    {
        std::lock_guard lock(lock_);
        if (!isStarted_ || generation != startGeneration_) return;
        // Moved out so that the subscription is destroyed after lock_ is released.
        dead = std::move(subscription_);
    }
    dead.reset();
    logLine("MacCompanionApp: lost the audio server's device change events; subscribing again");
    callbackQueue_->asyncAfter(kResubscribeInterval,
                               weakBind(weak_from_this(), &DefaultAudioDeviceMonitor::resubscribe, generation));
}

void DefaultAudioDeviceMonitor::resubscribe(std::uint64_t generation) {
    KESTOVA_DCHECK_ON_QUEUE(callbackQueue_);
    {
        std::lock_guard lock(lock_);
        if (!isStarted_ || generation != startGeneration_) return;
        // lock_ stays held from the check to the store, so a concurrent stop() either comes first
        // and prevents the subscription or waits and then takes it down.
        auto subscription = subscribe(generation);
        if (!subscription) {
            // The server is not back yet.
            callbackQueue_->asyncAfter(kResubscribeInterval,
                               weakBind(weak_from_this(), &DefaultAudioDeviceMonitor::resubscribe, generation));
            return;
        }
        subscription_ = std::move(*subscription);
    }
    // Its first report, already on the queue, tells whether a default changed
    // while nobody was listening.
    logLine("MacCompanionApp: observing default device changes again");
}

void DefaultAudioDeviceMonitor::stop() {
    std::unique_ptr<AudioServerSubscription> subscription;
    {
        std::lock_guard lock(lock_);
        if (!isStarted_) return;
        isStarted_ = false;
        observing_->store(false);
        subscription = std::move(subscription_);
    }
    subscription.reset();
}

void DefaultAudioDeviceMonitor::forgetDefaults() {
    KESTOVA_DCHECK_ON_QUEUE(callbackQueue_);
    lastDevices_.reset();
}

void DefaultAudioDeviceMonitor::handleDefaults(std::uint64_t generation, const DefaultAudioDevices& devices) {
    KESTOVA_DCHECK_ON_QUEUE(callbackQueue_);
    {
        std::lock_guard lock(lock_);
        if (!isStarted_ || generation != startGeneration_) return;
    }
    // The report is stored even when it triggers nothing. Only a start clears it, so after a loss
    // the new subscription is compared with the names known before it. Reports (A, X), (A, Y), (A,
    // Y) give no call, one output call, no call.
    const auto previous = std::exchange(lastDevices_, devices);
    if (!previous) return;
    // lock_ is no longer held here, so a callback may call stop() without deadlocking on it.
    if (previous->sourceName != devices.sourceName && onDefaultInputChanged) onDefaultInputChanged();
    if (previous->sinkName != devices.sinkName && onDefaultOutputChanged) onDefaultOutputChanged();
}

}  // namespace kestova
