#include "capture/DefaultAudioDeviceMonitor.h"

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
    const std::uint64_t generation = ++startGeneration_;
    observing_->store(true);
    // The names to compare against are read on the callback queue, ahead of
    // any change event.
    callbackQueue_->async(weakBind(weak_from_this(), &DefaultAudioDeviceMonitor::rememberDefaults));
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
    return platform_->subscribeServerChanges(
        [queue = callbackQueue_, weak = weak_from_this(), observing = observing_] {
            if (!observing->load()) return;
            queue->async(weakBind(weak, &DefaultAudioDeviceMonitor::handleServerChange));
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
        auto subscription = subscribe(generation);
        if (!subscription) {
            // The server is not back yet.
            callbackQueue_->asyncAfter(kResubscribeInterval,
                               weakBind(weak_from_this(), &DefaultAudioDeviceMonitor::resubscribe, generation));
            return;
        }
        subscription_ = std::move(*subscription);
    }
    logLine("MacCompanionApp: observing default device changes again");
    // Defaults may have changed while nobody was listening.
    handleServerChange();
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

void DefaultAudioDeviceMonitor::rememberDefaults() {
    KESTOVA_DCHECK_ON_QUEUE(callbackQueue_);
    auto devices = platform_->defaultDevices();
    if (devices) {
        lastDevices_ = *devices;
    } else {
        lastDevices_.reset();
    }
}

void DefaultAudioDeviceMonitor::handleServerChange() {
    KESTOVA_DCHECK_ON_QUEUE(callbackQueue_);
    if (!observing_->load()) return;
    auto devices = platform_->defaultDevices();
    if (!devices) return;
    const bool inputChanged = !lastDevices_ || lastDevices_->sourceName != devices->sourceName;
    const bool outputChanged = !lastDevices_ || lastDevices_->sinkName != devices->sinkName;
    lastDevices_ = *devices;
    if (inputChanged && onDefaultInputChanged) onDefaultInputChanged();
    if (outputChanged && onDefaultOutputChanged) onDefaultOutputChanged();
}

}  // namespace kestova
