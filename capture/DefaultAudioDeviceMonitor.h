#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/AudioDeviceMonitoring.h"
#include "core/Scheduler.h"
#include "platform/audio/AudioPlatform.h"

namespace kestova {

// Watches the audio server for changes of the default source (input) and
// the default sink (output; the default sink also stands for the system
// output). The subscription reports the default names when it begins and
// after each server change; the monitor keeps the last names it saw and calls
// a callback when one differs. A start takes the first report as it stands.
// When the server goes away the monitor subscribes again every second until
// it answers, and that subscription's first report tells whether a default
// changed meanwhile. Callbacks run on the monitor's own queue.
class DefaultAudioDeviceMonitor final : public AudioDeviceMonitoring,
                                        public std::enable_shared_from_this<DefaultAudioDeviceMonitor> {
public:
    static std::shared_ptr<DefaultAudioDeviceMonitor> make(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);
    ~DefaultAudioDeviceMonitor() override;

    void start() override;
    void stop() override;

    static constexpr std::chrono::milliseconds kResubscribeInterval{1000};

private:
    DefaultAudioDeviceMonitor(Scheduler& scheduler, std::shared_ptr<AudioPlatform> platform);

    // With lock_ held.
    Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribe(std::uint64_t generation);
    void forgetDefaults();
    void handleDefaults(std::uint64_t generation, const DefaultAudioDevices& devices);
    void handleSubscriptionLost(std::uint64_t generation);
    void resubscribe(std::uint64_t generation);

    std::shared_ptr<AudioPlatform> platform_;
    std::shared_ptr<TaskQueue> callbackQueue_;
    // start() and stop() come from the owner's queue and take effect before
    // they return (a stopped monitor holds no subscription), while losses and
    // retries run on the callback queue: the subscription state they share
    // is kept under this lock.
    std::mutex lock_;
    bool isStarted_ = false;
    // Advanced by every start, so a loss or retry of an earlier one is ignored.
    std::uint64_t startGeneration_ = 0;
    std::unique_ptr<AudioServerSubscription> subscription_;
    std::shared_ptr<std::atomic<bool>> observing_ = std::make_shared<std::atomic<bool>>(false);
    // Callback queue only; empty until a start's first report.
    std::optional<DefaultAudioDevices> lastDevices_;
};

}  // namespace kestova
