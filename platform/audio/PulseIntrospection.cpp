/*
 * Turns libpulse's introspection callbacks into blocking calls that return a value or an error.
 * Each call goes through callOnReadyContext() to the audio thread, where a libpulse request is
 * started with a result slot as its userdata. A fill function copies what it needs into the slot,
 * since libpulse's info is valid only during the callback, and the end of the operation finishes
 * the pending call. A slot left empty becomes the "missing" error. readDefaultDevices() takes the
 * same path without a pending call, for code already on the audio thread.
 */
#include "platform/audio/PulseIntrospection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/audio/PulseAudioError.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/PulseOperationWatch.h"

namespace kestova {

namespace {

// Either property is enough, and each may be absent, hence the null checks before strcmp.
bool isBluetoothDevice(const pa_proplist* properties) {
    if (!properties) return false;
    const char* bus = pa_proplist_gets(properties, PA_PROP_DEVICE_BUS);
    const char* api = pa_proplist_gets(properties, PA_PROP_DEVICE_API);
    return (bus && std::strcmp(bus, "bluetooth") == 0) || (api && std::strcmp(api, "bluez5") == 0);
}

// A read answering a call on the shared connection.
template <class R>
void answerWithRead(pa_context* context, const std::shared_ptr<PendingCall<R>>& pending,
                    const std::function<pa_operation*(std::optional<R>*)>& start, AudioPlatformError missing) {
    // The pending call's own cancel slot is used, so a caller that stops waiting cancels the
    // libpulse operation. The callback holds pending, which keeps that slot alive until the
    // operation ends.
    readValue<R>(context, pending->cancel, start, std::move(missing),
                 [pending](Expected<R, AudioPlatformError> result) { pending->finish(std::move(result)); });
}

// Fills the std::optional<DefaultAudioDevices> passed as userdata.
void fillDefaultDevices(pa_context*, const pa_server_info* info, void* userdata) {
    auto* devices = static_cast<std::optional<DefaultAudioDevices>*>(userdata);
    // Without info the optional stays empty, which readValue() reports as missing.
    if (!info) return;
    // Filled even when the server names no default: the read then succeeds and that name keeps its
    // initial value.
    devices->emplace();
    if (info->default_source_name) (*devices)->sourceName = info->default_source_name;
    if (info->default_sink_name) (*devices)->sinkName = info->default_sink_name;
}

// Fills the std::optional<AudioDeviceInfo> passed as userdata.
void fillSource(pa_context*, const pa_source_info* info, int, void* userdata) {
    // A lookup by name calls back once with the source and once more with null info to end the
    // list, or only with null when it fails. The null call must leave a value already stored
    // untouched.
    if (!info) return;
    AudioDeviceInfo device;
    device.name = info->name ? info->name : "";
    device.format = AudioFormat{static_cast<double>(info->sample_spec.rate), info->sample_spec.channels};
    device.formatCode = static_cast<std::uint32_t>(info->sample_spec.format);
    device.isBluetooth = isBluetoothDevice(info->proplist);
    device.muted = info->mute != 0;
    // PulseAudio gives an ordinary source PA_INVALID_INDEX here; a sink's monitor carries that
    // sink's index.
    device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (info->volume.channels > 0) {
        // The mean over the channels, where PA_VOLUME_NORM (65536) is 1.0: channels at 65536 and
        // 32768 average 49152, which gives 0.75. An amplified source reads above 1, as nothing is
        // clamped here.
        device.volume = static_cast<float>(pa_cvolume_avg(&info->volume)) / static_cast<float>(PA_VOLUME_NORM);
    }
    static_cast<std::optional<AudioDeviceInfo>*>(userdata)->emplace(device);
}

// Fills the std::optional<std::string> passed as userdata with the sink's monitor.
void fillMonitorName(pa_context*, const pa_sink_info* info, int, void* userdata) {
    // A sink without a monitor counts as not found, so monitorOfSink() gives the same error for
    // both.
    if (!info || !info->monitor_source_name) return;
    static_cast<std::optional<std::string>*>(userdata)->emplace(info->monitor_source_name);
}

}  // namespace

PulseIntrospection::PulseIntrospection(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

Expected<DefaultAudioDevices, AudioPlatformError> PulseIntrospection::defaultDevices() const {
    return connection_->callOnReadyContext<DefaultAudioDevices>(
        "the default devices", [](pa_context* context, const auto& pending) {
            answerWithRead<DefaultAudioDevices>(
                context, pending,
                [context](std::optional<DefaultAudioDevices>* result) {
                    return pa_context_get_server_info(context, &fillDefaultDevices, result);
                },
                noServerInformation());
        });
}

Expected<AudioDeviceInfo, AudioPlatformError> PulseIntrospection::source(const std::string& name) const {
    // The name is copied into the operation, which may sit in the connection's waiters before it
    // runs. The inner lambda can refer to that copy because readValue() calls it before returning.
    return connection_->callOnReadyContext<AudioDeviceInfo>(
        "source " + name, [name](pa_context* context, const auto& pending) {
            answerWithRead<AudioDeviceInfo>(
                context, pending,
                [context, &name](std::optional<AudioDeviceInfo>* result) {
                    return pa_context_get_source_info_by_name(context, name.c_str(), &fillSource, result);
                },
                pulseError(PA_ERR_NOENTITY, "no source named " + name));
        });
}

Expected<std::string, AudioPlatformError> PulseIntrospection::monitorOfSink(const std::string& sinkName) const {
    return connection_->callOnReadyContext<std::string>(
        "the monitor of sink " + sinkName, [sinkName](pa_context* context, const auto& pending) {
            answerWithRead<std::string>(
                context, pending,
                [context, &sinkName](std::optional<std::string>* result) {
                    return pa_context_get_sink_info_by_name(context, sinkName.c_str(), &fillMonitorName, result);
                },
                pulseError(PA_ERR_NOENTITY, "no monitor for sink " + sinkName));
        });
}

// Makes two blocking calls in turn, a read for the channel count and then the write, so it can
// wait for up to twice the bridge's limit. A source that can't be read is not written.
Expected<Done, AudioPlatformError> PulseIntrospection::setSourceVolume(const std::string& name, float scalar) const {
    auto device = source(name);
    if (!device) return Unexpected{device.error()};
    pa_cvolume volume;
    // With PA_VOLUME_NORM at 65536, 0.5 becomes 32768, and 1.7 is clamped to 1 and becomes 65536,
    // so this never amplifies.
    auto level = static_cast<pa_volume_t>(std::lround(std::clamp(scalar, 0.0f, 1.0f) * PA_VOLUME_NORM));
    // A volume needs at least one channel, so a count of 0 is raised to 1.
    unsigned channels = std::max<std::uint32_t>(device->format.channels, 1);
    pa_cvolume_set(&volume, channels, level);
    return connection_->callOnReadyContext<Done>(
        "the volume of source " + name, [name, volume](pa_context* context, const auto& pending) {
            followSuccess(
                context, pending->cancel,
                [&](bool* succeeded) {
                    return pa_context_set_source_volume_by_name(context, name.c_str(), &volume, &setContextSuccessFlag,
                                                                succeeded);
                },
                [pending](Expected<Done, AudioPlatformError> done) { pending->finish(std::move(done)); });
        });
}

// The caller keeps cancelSlot alive until `then` has run, since the watch writes to it when the
// read ends.
void PulseIntrospection::readDefaultDevices(pa_context* context, std::function<void()>& cancelSlot,
                                            DefaultsHandler then) {
    readValue<DefaultAudioDevices>(
        context, cancelSlot,
        [context](std::optional<DefaultAudioDevices>* devices) {
            return pa_context_get_server_info(context, &fillDefaultDevices, devices);
        },
        noServerInformation(), std::move(then));
}

AudioPlatformError PulseIntrospection::noServerInformation() {
    return pulseError(PA_ERR_NOENTITY, "no server information");
}

}  // namespace kestova
