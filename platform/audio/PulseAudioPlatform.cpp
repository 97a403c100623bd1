#include "platform/audio/PulseAudioPlatform.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/QueueCheck.h"

namespace kestova {

namespace {

AudioPlatformError makeError(int code) {
    if (code == PA_OK) code = PA_ERR_UNKNOWN;
    const char* text = pa_strerror(code);
    return AudioPlatformError{code, text ? text : "unknown error", code == PA_ERR_ACCESS};
}

AudioPlatformError makeError(int code, std::string message) {
    auto error = makeError(code);
    error.message = std::move(message);
    return error;
}

int contextError(pa_context* context) {
    int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
    return code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code;
}

bool isBluetooth(const pa_proplist* properties) {
    if (!properties) return false;
    const char* bus = pa_proplist_gets(properties, PA_PROP_DEVICE_BUS);
    const char* api = pa_proplist_gets(properties, PA_PROP_DEVICE_API);
    return (bus && std::strcmp(bus, "bluetooth") == 0) || (api && std::strcmp(api, "bluez5") == 0);
}

}  // namespace

// The threaded main loop and the shared server connection. Every member but
// the constructor and destructor is used with the loop's lock held.
class PulseMainLoop {
public:
    explicit PulseMainLoop(std::chrono::milliseconds timeout) : timeout_(timeout) {
        mainloop_ = pa_threaded_mainloop_new();
        if (!mainloop_) throw std::runtime_error("pa_threaded_mainloop_new failed");
        if (pa_threaded_mainloop_start(mainloop_) < 0) {
            pa_threaded_mainloop_free(mainloop_);
            throw std::runtime_error("pa_threaded_mainloop_start failed");
        }
    }

    ~PulseMainLoop() {
        {
            Lock lock(*this);
            if (context_) releaseContext(context_);
        }
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
    }

    PulseMainLoop(const PulseMainLoop&) = delete;
    PulseMainLoop& operator=(const PulseMainLoop&) = delete;

    class Lock {
    public:
        explicit Lock(PulseMainLoop& loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_.mainloop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_.mainloop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseMainLoop& loop_;
    };

    pa_threaded_mainloop* raw() const { return mainloop_; }

    static void signalCallback(void* loop) {
        pa_threaded_mainloop_signal(static_cast<PulseMainLoop*>(loop)->mainloop_, 0);
    }

    // Waits (releasing the lock meanwhile) until done() holds or the timeout
    // passes; answers done().
    bool waitUntil(const std::function<bool()>& done) {
        if (done()) return true;
        struct Timer {
            pa_threaded_mainloop* mainloop;
            bool fired = false;
        } timer{mainloop_};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
        timeval due{};
        pa_gettimeofday(&due);
        pa_timeval_add(&due, static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC);
        pa_time_event* event = api->time_new(
            api, &due,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                auto* t = static_cast<Timer*>(userdata);
                t->fired = true;
                pa_threaded_mainloop_signal(t->mainloop, 0);
            },
            &timer);
        while (!done() && !timer.fired) pa_threaded_mainloop_wait(mainloop_);
        api->time_free(event);
        return done();
    }

    struct ContextUnref {
        void operator()(pa_context* context) const { pa_context_unref(context); }
    };
    // A reference held for one call, so that a reconnect by another caller
    // cannot free the context under it.
    using ContextRef = std::unique_ptr<pa_context, ContextUnref>;

    // The shared connection, made (again) when there is none or it died.
    Expected<ContextRef, AudioPlatformError> readyContext() {
        if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
            auto connected = connectContext();
            if (!connected) return Unexpected{connected.error()};
            // Another caller may have connected while we waited.
            if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
                releaseContext(*connected);
            } else {
                if (context_) releaseContext(context_);
                context_ = *connected;
            }
        }
        pa_context_ref(context_);
        return ContextRef(context_);
    }

    // A connection of its own, for whoever needs per-connection callbacks.
    Expected<pa_context*, AudioPlatformError> connectContext() {
        KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("a new audio-server connection");
        pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Kestova Companion");
        if (!context) return Unexpected{makeError(PA_ERR_INTERNAL, "cannot create audio server context")};
        pa_context_set_state_callback(
            context, [](pa_context*, void* loop) { signalCallback(loop); }, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            auto error = makeError(contextError(context));
            releaseContext(context);
            return Unexpected{error};
        }
        waitUntil([&] {
            auto state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) return context;
        auto error = makeError(PA_CONTEXT_IS_GOOD(state) ? PA_ERR_TIMEOUT : contextError(context));
        releaseContext(context);
        return Unexpected{error};
    }

    static void releaseContext(pa_context* context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_context_disconnect(context);
        pa_context_unref(context);
    }

    // Waits for an operation to finish; the operation's own callbacks have
    // filled in its results by then.
    Expected<Done, AudioPlatformError> await(pa_context* context, pa_operation* operation) {
        if (!operation) return Unexpected{makeError(contextError(context))};
        pa_operation_set_state_callback(
            operation, [](pa_operation*, void* loop) { signalCallback(loop); }, this);
        waitUntil([&] {
            return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
        });
        auto state = pa_operation_get_state(operation);
        if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_set_state_callback(operation, nullptr, nullptr);
        pa_operation_unref(operation);
        if (state == PA_OPERATION_DONE) return Done{};
        bool contextAlive = PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
        return Unexpected{makeError(state == PA_OPERATION_RUNNING && contextAlive ? PA_ERR_TIMEOUT : contextError(context))};
    }

    Expected<DefaultAudioDevices, AudioPlatformError> defaultDevices(pa_context* context) {
        DefaultAudioDevices devices;
        auto done = await(context, pa_context_get_server_info(
                                       context,
                                       [](pa_context*, const pa_server_info* info, void* userdata) {
                                           auto* result = static_cast<DefaultAudioDevices*>(userdata);
                                           if (!info) return;
                                           if (info->default_source_name) result->sourceName = info->default_source_name;
                                           if (info->default_sink_name) result->sinkName = info->default_sink_name;
                                       },
                                       &devices));
        if (!done) return Unexpected{done.error()};
        return devices;
    }

    Expected<AudioDeviceInfo, AudioPlatformError> sourceInfo(pa_context* context, const std::string& name) {
        std::optional<AudioDeviceInfo> found;
        auto done = await(context, pa_context_get_source_info_by_name(
                                       context, name.c_str(),
                                       [](pa_context*, const pa_source_info* info, int, void* userdata) {
                                           if (!info) return;
                                           AudioDeviceInfo device;
                                           device.name = info->name ? info->name : "";
                                           device.format = AudioFormat{static_cast<double>(info->sample_spec.rate),
                                                                       info->sample_spec.channels};
                                           device.formatCode = static_cast<std::uint32_t>(info->sample_spec.format);
                                           device.isBluetooth = isBluetooth(info->proplist);
                                           device.muted = info->mute != 0;
                                           if (info->volume.channels > 0) {
                                               device.volume = static_cast<float>(pa_cvolume_avg(&info->volume)) /
                                                               static_cast<float>(PA_VOLUME_NORM);
                                           }
                                           static_cast<std::optional<AudioDeviceInfo>*>(userdata)->emplace(device);
                                       },
                                       &found));
        if (!done) return Unexpected{done.error()};
        if (!found) return Unexpected{makeError(PA_ERR_NOENTITY, "no source named " + name)};
        return *found;
    }

    Expected<std::string, AudioPlatformError> monitorOfSink(pa_context* context, const std::string& sinkName) {
        std::optional<std::string> monitor;
        auto done = await(context, pa_context_get_sink_info_by_name(
                                       context, sinkName.c_str(),
                                       [](pa_context*, const pa_sink_info* info, int, void* userdata) {
                                           if (!info || !info->monitor_source_name) return;
                                           static_cast<std::optional<std::string>*>(userdata)->emplace(
                                               info->monitor_source_name);
                                       },
                                       &monitor));
        if (!done) return Unexpected{done.error()};
        if (!monitor) return Unexpected{makeError(PA_ERR_NOENTITY, "no monitor for sink " + sinkName)};
        return *monitor;
    }

private:
    std::chrono::milliseconds timeout_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

namespace {

void successCallback(pa_context*, int success, void* userdata) {
    *static_cast<bool*>(userdata) = success != 0;
}

void streamSuccessCallback(pa_stream*, int success, void* userdata) {
    *static_cast<bool*>(userdata) = success != 0;
}

class PulseRecordStream final : public AudioRecordStream {
public:
    PulseRecordStream(std::shared_ptr<PulseMainLoop> loop, pa_context* context, pa_stream* stream)
        : loop_(std::move(loop)), context_(context), stream_(stream) {
        pa_context_ref(context_);
        pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
        pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);
    }

    ~PulseRecordStream() override {
        PulseMainLoop::Lock lock(*loop_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_context_unref(context_);
    }

    // With the lock held.
    Expected<Done, AudioPlatformError> connect(const std::string& sourceName, std::size_t fragmentFrames) {
        pa_buffer_attr attributes;
        std::memset(&attributes, 0xff, sizeof attributes);
        attributes.fragsize = static_cast<std::uint32_t>(fragmentFrames * pa_frame_size(pa_stream_get_sample_spec(stream_)));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, sourceName.c_str(), &attributes, flags) < 0) {
            return Unexpected{makeError(contextError(context_))};
        }
        loop_->waitUntil([&] {
            auto state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        auto state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) {
            const pa_sample_spec* sampleSpec = pa_stream_get_sample_spec(stream_);
            format_ = AudioFormat{static_cast<double>(sampleSpec->rate), sampleSpec->channels};
            frameBytes_ = pa_frame_size(sampleSpec);
            return Done{};
        }
        return Unexpected{makeError(PA_STREAM_IS_GOOD(state) ? PA_ERR_TIMEOUT : contextError(context_))};
    }

    AudioFormat format() const override { return format_; }

    Expected<Done, AudioPlatformError> start(AudioBlockHandler onBlock, AudioStreamFailureHandler onFailure) override {
        PulseMainLoop::Lock lock(*loop_);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Unexpected{makeError(contextError(context_))};
        onBlock_ = std::move(onBlock);
        onFailure_ = std::move(onFailure);
        bool succeeded = false;
        auto done = loop_->await(context_, pa_stream_cork(stream_, 0, streamSuccessCallback, &succeeded));
        if (!done) return done;
        if (!succeeded) return Unexpected{makeError(contextError(context_))};
        return Done{};
    }

private:
    static void onState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseRecordStream*>(userdata);
        pa_threaded_mainloop_signal(self->loop_->raw(), 0);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || self->failureReported_) return;
        self->failureReported_ = true;
        if (self->onFailure_) self->onFailure_(makeError(contextError(self->context_)));
    }

    // As few libpulse calls per fragment as possible: each one checks for a
    // fork with a getpid() system call. An empty peek ends the loop.
    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseRecordStream*>(userdata);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A null pointer with bytes is a hole in the record buffer.
            if (data && self->onBlock_ && self->frameBytes_ > 0) {
                self->onBlock_(static_cast<const float*>(data), bytes / self->frameBytes_, self->format_);
            }
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<PulseMainLoop> loop_;
    pa_context* context_;
    pa_stream* stream_;
    AudioFormat format_;
    std::size_t frameBytes_ = 0;
    AudioBlockHandler onBlock_;
    AudioStreamFailureHandler onFailure_;
    bool failureReported_ = false;
};

class PulseServerSubscription final : public AudioServerSubscription {
public:
    PulseServerSubscription(std::shared_ptr<PulseMainLoop> loop, pa_context* context, std::function<void()> onChanged,
                            std::function<void()> onLost)
        : loop_(std::move(loop)), context_(context), onChanged_(std::move(onChanged)), onLost_(std::move(onLost)) {
        pa_context_set_subscribe_callback(context_, &PulseServerSubscription::onEvent, this);
        pa_context_set_state_callback(context_, &PulseServerSubscription::onState, this);
    }

    ~PulseServerSubscription() override {
        PulseMainLoop::Lock lock(*loop_);
        PulseMainLoop::releaseContext(context_);
    }

    pa_context* context() const { return context_; }

private:
    static void onState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseServerSubscription*>(userdata);
        pa_threaded_mainloop_signal(self->loop_->raw(), 0);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || self->lostReported_) return;
        self->lostReported_ = true;
        if (self->onLost_) self->onLost_();
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        auto* self = static_cast<PulseServerSubscription*>(userdata);
        if (self->onChanged_) self->onChanged_();
    }

    std::shared_ptr<PulseMainLoop> loop_;
    pa_context* context_;
    std::function<void()> onChanged_;
    std::function<void()> onLost_;
    bool lostReported_ = false;
};

}  // namespace

PulseAudioPlatform::PulseAudioPlatform(std::chrono::milliseconds timeout)
    : loop_(std::make_shared<PulseMainLoop>(timeout)) {}

PulseAudioPlatform::~PulseAudioPlatform() = default;

Expected<DefaultAudioDevices, AudioPlatformError> PulseAudioPlatform::defaultDevices() {
    PulseMainLoop::Lock lock(*loop_);
    auto context = loop_->readyContext();
    if (!context) return Unexpected{context.error()};
    return loop_->defaultDevices(context->get());
}

Expected<AudioDeviceInfo, AudioPlatformError> PulseAudioPlatform::defaultSource() {
    PulseMainLoop::Lock lock(*loop_);
    auto context = loop_->readyContext();
    if (!context) return Unexpected{context.error()};
    auto devices = loop_->defaultDevices(context->get());
    if (!devices) return Unexpected{devices.error()};
    if (devices->sourceName.empty()) return Unexpected{makeError(PA_ERR_NOENTITY, "no default source")};
    return loop_->sourceInfo(context->get(), devices->sourceName);
}

Expected<AudioDeviceInfo, AudioPlatformError> PulseAudioPlatform::defaultSinkMonitor() {
    PulseMainLoop::Lock lock(*loop_);
    auto context = loop_->readyContext();
    if (!context) return Unexpected{context.error()};
    auto devices = loop_->defaultDevices(context->get());
    if (!devices) return Unexpected{devices.error()};
    if (devices->sinkName.empty()) return Unexpected{makeError(PA_ERR_NOENTITY, "no default sink")};
    auto monitor = loop_->monitorOfSink(context->get(), devices->sinkName);
    if (!monitor) return Unexpected{monitor.error()};
    return loop_->sourceInfo(context->get(), *monitor);
}

Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> PulseAudioPlatform::createRecordStream(
    const std::string& sourceName, AudioFormat format, std::size_t fragmentFrames) {
    PulseMainLoop::Lock lock(*loop_);
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, 0, 0};
    if (std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.sampleRate <= PA_RATE_MAX) {
        sampleSpec.rate = static_cast<std::uint32_t>(std::lround(format.sampleRate));
    }
    sampleSpec.channels = format.channels <= PA_CHANNELS_MAX ? static_cast<std::uint8_t>(format.channels) : 0;
    if (!pa_sample_spec_valid(&sampleSpec)) return Unexpected{makeError(PA_ERR_INVALID, "invalid record format")};
    auto context = loop_->readyContext();
    if (!context) return Unexpected{context.error()};
    pa_stream* raw = pa_stream_new(context->get(), "Kestova Companion capture", &sampleSpec, nullptr);
    if (!raw) return Unexpected{makeError(contextError(context->get()))};
    auto stream = std::make_unique<PulseRecordStream>(loop_, context->get(), raw);
    auto connected = stream->connect(sourceName, fragmentFrames);
    if (!connected) return Unexpected{connected.error()};
    return std::unique_ptr<AudioRecordStream>(std::move(stream));
}

Expected<Done, AudioPlatformError> PulseAudioPlatform::setSourceVolume(const std::string& sourceName, float scalar) {
    PulseMainLoop::Lock lock(*loop_);
    auto context = loop_->readyContext();
    if (!context) return Unexpected{context.error()};
    auto source = loop_->sourceInfo(context->get(), sourceName);
    if (!source) return Unexpected{source.error()};
    pa_cvolume volume;
    auto level = static_cast<pa_volume_t>(std::lround(std::clamp(scalar, 0.0f, 1.0f) * PA_VOLUME_NORM));
    unsigned channels = std::max<std::uint32_t>(source->format.channels, 1);
    pa_cvolume_set(&volume, channels, level);
    bool succeeded = false;
    auto done = loop_->await(context->get(), pa_context_set_source_volume_by_name(context->get(), sourceName.c_str(), &volume,
                                                                            successCallback, &succeeded));
    if (!done) return done;
    if (!succeeded) return Unexpected{makeError(contextError(context->get()))};
    return Done{};
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseAudioPlatform::subscribeServerChanges(
    std::function<void()> onServerChanged, std::function<void()> onLost) {
    PulseMainLoop::Lock lock(*loop_);
    auto context = loop_->connectContext();
    if (!context) return Unexpected{context.error()};
    auto subscription =
        std::make_unique<PulseServerSubscription>(loop_, *context, std::move(onServerChanged), std::move(onLost));
    bool succeeded = false;
    auto done = loop_->await(*context, pa_context_subscribe(*context, PA_SUBSCRIPTION_MASK_SERVER, successCallback,
                                                            &succeeded));
    if (!done) return Unexpected{done.error()};
    if (!succeeded) return Unexpected{makeError(contextError(*context))};
    return std::unique_ptr<AudioServerSubscription>(std::move(subscription));
}

}  // namespace kestova
