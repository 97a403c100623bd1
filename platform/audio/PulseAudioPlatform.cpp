/*
 * Answers the platform interface through helpers that share one connection object. A device query
 * asks for the default names first and then looks up the source by name, while streams, volume
 * changes and subscriptions go straight to their helper. Errors from the helpers pass through
 * unchanged; the device queries add one of their own when the server names no default.
 */
#include "platform/audio/PulseAudioPlatform.h"

#include <pulse/pulseaudio.h>

#include <boost/asio/thread_pool.hpp>

#include "core/QueueCheck.h"
#include "core/StrandTaskQueue.h"
#include "platform/audio/PulseAudioError.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/PulseIntrospection.h"
#include "platform/audio/PulseRecordStream.h"
#include "platform/audio/PulseServerSubscription.h"

namespace kestova {

PulseAudioPlatform::PulseAudioPlatform(std::chrono::milliseconds timeout)
    : PulseAudioPlatform(StrandTaskQueue::audioPool().get_executor(), timeout) {}

PulseAudioPlatform::PulseAudioPlatform(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout)
    : connection_(PulseConnection::make(std::move(executor), timeout)) {}

PulseAudioPlatform::~PulseAudioPlatform() = default;

Expected<AudioDeviceInfo, AudioPlatformError> PulseAudioPlatform::defaultSource() {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    const PulseIntrospection server(connection_);
    auto devices = server.defaultDevices();
    if (!devices) return Unexpected{devices.error()};
    // Caught before the lookup, so an empty name is never sent on as a source. The code is not
    // PA_ERR_ACCESS, which leaves accessDenied false: a missing device does not read as a refusal.
    if (devices->sourceName.empty()) return Unexpected{pulseError(PA_ERR_NOENTITY, "no default source")};
    return server.source(devices->sourceName);
}

// Three steps, each fed by the one before: the default sink's name, that sink's monitor, then the
// monitor's description. The sink name is read once, so a default that changes midway does not mix
// two sinks in one answer.
Expected<AudioDeviceInfo, AudioPlatformError> PulseAudioPlatform::defaultSinkMonitor() {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    const PulseIntrospection server(connection_);
    auto devices = server.defaultDevices();
    if (!devices) return Unexpected{devices.error()};
    if (devices->sinkName.empty()) return Unexpected{pulseError(PA_ERR_NOENTITY, "no default sink")};
    auto monitor = server.monitorOfSink(devices->sinkName);
    if (!monitor) return Unexpected{monitor.error()};
    return server.source(*monitor);
}

Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> PulseAudioPlatform::createRecordStream(
    const std::string& sourceName, AudioFormat format, std::size_t fragmentFrames) {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    return PulseRecordStream::open(connection_, sourceName, format, fragmentFrames);
}

Expected<Done, AudioPlatformError> PulseAudioPlatform::setSourceVolume(const std::string& sourceName, float scalar) {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    return PulseIntrospection(connection_).setSourceVolume(sourceName, scalar);
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseAudioPlatform::subscribeDefaultDevices(
    DefaultDevicesHandler onDefaults, std::function<void()> onLost) {
    // The null second handler is what marks this as a subscription to the defaults.
    return subscribe(std::move(onDefaults), nullptr, std::move(onLost));
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseAudioPlatform::subscribeSourceChanges(
    std::function<void()> onChanged, std::function<void()> onLost) {
    // An empty handler becomes one that does nothing, because subscribe() tells the two kinds
    // apart by whether onSourceChanged is set. Left empty, it would ask for the defaults with no
    // handler to take them.
    if (!onChanged) onChanged = [] {};
    return subscribe(nullptr, std::move(onChanged), std::move(onLost));
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseAudioPlatform::subscribe(
    DefaultDevicesHandler onDefaults, std::function<void()> onSourceChanged, std::function<void()> onLost) {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("a new audio-server connection");
    return PulseServerSubscription::open(connection_, std::move(onDefaults), std::move(onSourceChanged),
                                         std::move(onLost));
}

}  // namespace kestova
