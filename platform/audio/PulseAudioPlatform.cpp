#include "platform/audio/PulseAudioPlatform.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/QueueCheck.h"
#include "core/StrandTaskQueue.h"
#include "platform/audio/AsioPulseMainLoop.h"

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

// The answer to one call, handed from the audio thread to the waiting caller.
template <class R>
class Pending {
public:
    using Result = Expected<R, AudioPlatformError>;

    // The first answer wins: false when there was one already (a timeout).
    bool finish(Result result) {
        std::lock_guard lock(mutex_);
        if (result_) return false;
        result_.emplace(std::move(result));
        ready_.notify_all();
        return true;
    }

    // The answer, or a timeout once the limit has passed.
    Result wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return result_.has_value(); })) {
            result_.emplace(Unexpected{makeError(PA_ERR_TIMEOUT)});
            timedOut_ = true;
        }
        return std::move(*result_);
    }

    bool timedOut() const {
        std::lock_guard lock(mutex_);
        return timedOut_;
    }

    // Audio thread only: undoes the call's work in progress after a timeout.
    std::function<void()> cancel;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result> result_;
    bool timedOut_ = false;
};

// Follows a libpulse operation to its end (done, cancelled, or its context
// gone, which cancels it) and reports whether it completed.
class OperationWatch {
public:
    static void follow(pa_context* context, pa_operation* operation, std::function<void()>& cancelSlot,
                       std::function<void(Expected<Done, AudioPlatformError>)> onEnd) {
        if (!operation) {
            onEnd(Unexpected{makeError(contextError(context))});
            return;
        }
        auto* watch = new OperationWatch{context, operation, std::move(onEnd), &cancelSlot};
        pa_context_ref(context);
        pa_operation_set_state_callback(operation, &OperationWatch::onState, watch);
        cancelSlot = [operation] { pa_operation_cancel(operation); };
    }

private:
    OperationWatch(pa_context* context, pa_operation* operation, std::function<void(Expected<Done, AudioPlatformError>)> onEnd,
                   std::function<void()>* cancelSlot)
        : context_(context), operation_(operation), onEnd_(std::move(onEnd)), cancelSlot_(cancelSlot) {}

    static void onState(pa_operation* operation, void* userdata) {
        auto* watch = static_cast<OperationWatch*>(userdata);
        const auto state = pa_operation_get_state(operation);
        if (state == PA_OPERATION_RUNNING) return;
        pa_operation_set_state_callback(operation, nullptr, nullptr);
        *watch->cancelSlot_ = nullptr;
        auto onEnd = std::move(watch->onEnd_);
        const int error = state == PA_OPERATION_DONE ? PA_OK : contextError(watch->context_);
        pa_operation_unref(operation);
        pa_context_unref(watch->context_);
        delete watch;
        if (error == PA_OK) {
            onEnd(Done{});
        } else {
            onEnd(Unexpected{makeError(error)});
        }
    }

    pa_context* context_;
    pa_operation* operation_;
    std::function<void(Expected<Done, AudioPlatformError>)> onEnd_;
    std::function<void()>* cancelSlot_;
};

}  // namespace

// The loop and the shared server connection. Every member but the
// constructor, call() and onAudioThread() is used on the audio thread only.
class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
public:
    PulseConnection(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout)
        : executor_(std::move(executor)), timeout_(timeout), loop_(executor_) {}

    ~PulseConnection() {
        // On the audio thread (see the deleter in make()).
        if (context_) releaseContext(context_);
        failWaiters(makeError(PA_ERR_CONNECTIONTERMINATED));
    }

    // Released on the audio thread, where the loop and the contexts belong.
    static std::shared_ptr<PulseConnection> make(boost::asio::any_io_executor executor,
                                                 std::chrono::milliseconds timeout) {
        auto* connection = new PulseConnection(executor, timeout);
        return std::shared_ptr<PulseConnection>(connection, [](PulseConnection* doomed) {
            if (doomed->onAudioThread()) {
                delete doomed;
            } else {
                // A copy: the task may delete the connection before post() returns.
                auto audioExecutor = doomed->executor_;
                boost::asio::post(audioExecutor, [doomed] { delete doomed; });
            }
        });
    }

    // True inside a handler of the executor's context (a strand task of the
    // audio pool included).
    bool onAudioThread() const {
        if (auto* pool = executor_.target<boost::asio::thread_pool::executor_type>()) {
            return pool->running_in_this_thread();
        }
        if (auto* io = executor_.target<boost::asio::io_context::executor_type>()) return io->running_in_this_thread();
        return false;
    }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // Runs start on the audio thread and waits for what it answers through
    // the pending call, up to the timeout; a call that timed out has its
    // cancel run there.
    template <class R>
    Expected<R, AudioPlatformError> call(std::function<void(const std::shared_ptr<Pending<R>>&)> start) {
        if (onAudioThread()) {
            return Unexpected{makeError(PA_ERR_INTERNAL, "audio server call on the audio thread")};
        }
        auto pending = std::make_shared<Pending<R>>();
        boost::asio::post(executor_, [pending, start = std::move(start)] { start(pending); });
        auto result = pending->wait(timeout_);
        if (pending->timedOut()) {
            boost::asio::post(executor_, [pending] {
                if (auto cancel = std::exchange(pending->cancel, nullptr)) cancel();
            });
        }
        return result;
    }

    // Hands the shared connection to ready once it is READY, connecting (again)
    // when there is none or it died; callers asking meanwhile share one attempt.
    void withContext(std::function<void(Expected<pa_context*, AudioPlatformError>)> ready) {
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) {
            ready(context_);
            return;
        }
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

    // Gives up a connection attempt that a caller stopped waiting for.
    void abandonConnecting() {
        if (!context_ || pa_context_get_state(context_) == PA_CONTEXT_READY) return;
        releaseContext(std::exchange(context_, nullptr));
        failWaiters(makeError(PA_ERR_TIMEOUT));
    }

    // A context of its own, connecting; stateCallback hears of its progress.
    Expected<pa_context*, AudioPlatformError> newContext(pa_context_notify_cb_t stateCallback, void* userdata) {
        pa_context* context = pa_context_new(loop_.api(), "Kestova Companion");
        if (!context) return Unexpected{makeError(PA_ERR_INTERNAL, "cannot create audio server context")};
        pa_context_set_state_callback(context, stateCallback, userdata);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            auto error = makeError(contextError(context));
            releaseContext(context);
            return Unexpected{error};
        }
        return context;
    }

    static void releaseContext(pa_context* context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_context_disconnect(context);
        pa_context_unref(context);
    }

private:
    static void onSharedState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            auto waiters = std::move(self->waiters_);
            for (auto& waiter : waiters) waiter(context);
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            self->failWaiters(makeError(contextError(context)));
        }
    }

    void failWaiters(const AudioPlatformError& error) {
        auto waiters = std::move(waiters_);
        for (auto& waiter : waiters) waiter(Unexpected{error});
    }

    boost::asio::any_io_executor executor_;
    std::chrono::milliseconds timeout_;
    AsioPulseMainLoop loop_;
    pa_context* context_ = nullptr;
    std::vector<std::function<void(Expected<pa_context*, AudioPlatformError>)>> waiters_;
};

namespace {

using ConnectionPtr = std::shared_ptr<PulseConnection>;

// One call on the shared connection: op runs on the audio thread with the
// ready context.
template <class R>
Expected<R, AudioPlatformError> onReadyContext(
    PulseConnection& connection,
    std::function<void(pa_context*, const std::shared_ptr<Pending<R>>&)> op) {
    return connection.call<R>([&connection, op = std::move(op)](const std::shared_ptr<Pending<R>>& pending) {
        pending->cancel = [alive = connection.shared_from_this()] { alive->abandonConnecting(); };
        connection.withContext([pending, op](Expected<pa_context*, AudioPlatformError> context) {
            pending->cancel = nullptr;
            if (!context) {
                pending->finish(Unexpected{context.error()});
                return;
            }
            op(*context, pending);
        });
    });
}

// A read whose callback fills in a value: `then` gets the value, or
// `missing` when the server sent none. The watch clears cancelSlot as it ends,
// so the slot's owner must live as long as `then`.
template <class R>
void readValue(pa_context* context, std::function<void()>& cancelSlot,
               const std::function<pa_operation*(std::optional<R>*)>& start, AudioPlatformError missing,
               std::function<void(Expected<R, AudioPlatformError>)> then) {
    auto value = std::make_shared<std::optional<R>>();
    OperationWatch::follow(context, start(value.get()), cancelSlot,
                           [value, missing, then = std::move(then)](Expected<Done, AudioPlatformError> done) {
                               if (!done) {
                                   then(Unexpected{done.error()});
                               } else if (!*value) {
                                   then(Unexpected{missing});
                               } else {
                                   then(std::move(**value));
                               }
                           });
}

// A read answering a call on the shared connection.
template <class R>
void query(pa_context* context, const std::shared_ptr<Pending<R>>& pending,
           const std::function<pa_operation*(std::optional<R>*)>& start, AudioPlatformError missing) {
    readValue<R>(context, pending->cancel, start, std::move(missing),
                 [pending](Expected<R, AudioPlatformError> result) { pending->finish(std::move(result)); });
}

// Fills the std::optional<DefaultAudioDevices> passed as userdata.
void fillDefaultDevices(pa_context*, const pa_server_info* info, void* userdata) {
    auto* devices = static_cast<std::optional<DefaultAudioDevices>*>(userdata);
    if (!info) return;
    devices->emplace();
    if (info->default_source_name) (*devices)->sourceName = info->default_source_name;
    if (info->default_sink_name) (*devices)->sinkName = info->default_sink_name;
}

AudioPlatformError noServerInformation() { return makeError(PA_ERR_NOENTITY, "no server information"); }

Expected<DefaultAudioDevices, AudioPlatformError> queryDefaultDevices(PulseConnection& connection) {
    return onReadyContext<DefaultAudioDevices>(connection, [](pa_context* context, const auto& pending) {
        query<DefaultAudioDevices>(
            context, pending,
            [context](std::optional<DefaultAudioDevices>* result) {
                return pa_context_get_server_info(context, &fillDefaultDevices, result);
            },
            noServerInformation());
    });
}

Expected<AudioDeviceInfo, AudioPlatformError> querySource(PulseConnection& connection, const std::string& name) {
    return onReadyContext<AudioDeviceInfo>(connection, [name](pa_context* context, const auto& pending) {
        query<AudioDeviceInfo>(
            context, pending,
            [context, &name](std::optional<AudioDeviceInfo>* result) {
                return pa_context_get_source_info_by_name(
                    context, name.c_str(),
                    [](pa_context*, const pa_source_info* info, int, void* userdata) {
                        if (!info) return;
                        AudioDeviceInfo device;
                        device.name = info->name ? info->name : "";
                        device.format =
                            AudioFormat{static_cast<double>(info->sample_spec.rate), info->sample_spec.channels};
                        device.formatCode = static_cast<std::uint32_t>(info->sample_spec.format);
                        device.isBluetooth = isBluetooth(info->proplist);
                        device.muted = info->mute != 0;
                        device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                        if (info->volume.channels > 0) {
                            device.volume = static_cast<float>(pa_cvolume_avg(&info->volume)) /
                                            static_cast<float>(PA_VOLUME_NORM);
                        }
                        static_cast<std::optional<AudioDeviceInfo>*>(userdata)->emplace(device);
                    },
                    result);
            },
            makeError(PA_ERR_NOENTITY, "no source named " + name));
    });
}

Expected<std::string, AudioPlatformError> queryMonitorOfSink(PulseConnection& connection, const std::string& sinkName) {
    return onReadyContext<std::string>(connection, [sinkName](pa_context* context, const auto& pending) {
        query<std::string>(
            context, pending,
            [context, &sinkName](std::optional<std::string>* result) {
                return pa_context_get_sink_info_by_name(
                    context, sinkName.c_str(),
                    [](pa_context*, const pa_sink_info* info, int, void* userdata) {
                        if (!info || !info->monitor_source_name) return;
                        static_cast<std::optional<std::string>*>(userdata)->emplace(info->monitor_source_name);
                    },
                    result);
            },
            makeError(PA_ERR_NOENTITY, "no monitor for sink " + sinkName));
    });
}

// A call that answers only with success or failure (pa_context_success_cb_t).
void successOperation(pa_context* context, const std::shared_ptr<Pending<Done>>& pending,
                      const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start) {
    auto succeeded = std::make_shared<bool>(false);
    OperationWatch::follow(
        context,
        start([](pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; },
              succeeded.get()),
        pending->cancel, [pending, succeeded, context](Expected<Done, AudioPlatformError> done) {
            if (!done) {
                pending->finish(Unexpected{done.error()});
            } else if (!*succeeded) {
                pending->finish(Unexpected{makeError(contextError(context))});
            } else {
                pending->finish(Done{});
            }
        });
}

// Runs on the audio thread, from before the connect until teardown(); the
// stream object below only ever reaches it there.
struct StreamCore {
    ConnectionPtr connection;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    AudioFormat format;
    std::size_t frameBytes = 0;
    AudioBlockHandler onBlock;
    AudioStreamFailureHandler onFailure;
    bool failureReported = false;
    // Set while the connect waits for READY.
    std::shared_ptr<Pending<std::shared_ptr<StreamCore>>> connecting;

    void teardown() {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        pa_context_unref(context);
        stream = nullptr;
        context = nullptr;
        onBlock = nullptr;
        onFailure = nullptr;
    }

    static void onState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<StreamCore*>(userdata);
        auto keep = self->shared();
        const auto state = pa_stream_get_state(stream);
        if (auto connecting = self->connecting) {
            if (state == PA_STREAM_READY) {
                self->connecting = nullptr;
                const pa_sample_spec* sampleFormat = pa_stream_get_sample_spec(stream);
                self->format = AudioFormat{static_cast<double>(sampleFormat->rate), sampleFormat->channels};
                self->frameBytes = pa_frame_size(sampleFormat);
                // Holds the core until the stream object takes it over.
                connecting->cancel = nullptr;
                if (!connecting->finish(keep)) self->teardown();
            } else if (!PA_STREAM_IS_GOOD(state)) {
                self->connecting = nullptr;
                connecting->cancel = nullptr;
                connecting->finish(Unexpected{makeError(contextError(self->context))});
                self->teardown();
            }
            return;
        }
        if (PA_STREAM_IS_GOOD(state) || self->failureReported) return;
        self->failureReported = true;
        if (self->onFailure) self->onFailure(makeError(contextError(self->context)));
    }

    // As few libpulse calls per fragment as possible: each one checks for a
    // fork with a getpid() system call. An empty peek ends the loop.
    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<StreamCore*>(userdata);
        // A handler may end the stream, and with it the last owner.
        auto keep = self->shared();
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A null pointer with bytes is a hole in the record buffer.
            if (data && self->onBlock && self->frameBytes > 0) {
                self->onBlock(static_cast<const float*>(data), bytes / self->frameBytes, self->format);
            }
            if (!self->stream) return;  // the handler ended the stream
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<StreamCore> shared() { return self.lock(); }
    std::weak_ptr<StreamCore> self;
};

// Runs fn on the audio thread and waits for it, or runs it in place there.
void onAudioThreadAndWait(PulseConnection& connection, std::function<void()> fn) {
    if (connection.onAudioThread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(connection.executor(), [&] {
        fn();
        done.set_value();
    });
    finished.get();
}

class PulseRecordStream final : public AudioRecordStream {
public:
    explicit PulseRecordStream(std::shared_ptr<StreamCore> core)
        : connection_(core->connection), core_(std::move(core)), format_(core_->format) {}

    ~PulseRecordStream() override {
        onAudioThreadAndWait(*connection_, [core = std::move(core_)] { core->teardown(); });
    }

    AudioFormat format() const override { return format_; }

    Expected<Done, AudioPlatformError> start(AudioBlockHandler onBlock, AudioStreamFailureHandler onFailure) override {
        return connection_->call<Done>([core = core_, onBlock = std::move(onBlock), onFailure = std::move(onFailure)](
                                           const std::shared_ptr<Pending<Done>>& pending) mutable {
            if (!core->stream || pa_stream_get_state(core->stream) != PA_STREAM_READY) {
                pending->finish(Unexpected{makeError(contextError(core->context))});
                return;
            }
            core->onBlock = std::move(onBlock);
            core->onFailure = std::move(onFailure);
            auto succeeded = std::make_shared<bool>(false);
            OperationWatch::follow(
                core->context,
                pa_stream_cork(
                    core->stream, 0,
                    [](pa_stream*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; },
                    succeeded.get()),
                pending->cancel, [pending, succeeded, core](Expected<Done, AudioPlatformError> done) {
                    if (!done) {
                        pending->finish(Unexpected{done.error()});
                    } else if (!*succeeded) {
                        pending->finish(Unexpected{makeError(contextError(core->context))});
                    } else {
                        pending->finish(Done{});
                    }
                });
        });
    }

private:
    ConnectionPtr connection_;
    std::shared_ptr<StreamCore> core_;
    AudioFormat format_;
};

// A connection of its own that reports the default devices; lives on the
// audio thread from its connect until teardown().
struct SubscriptionCore {
    using DefaultsAnswer = Expected<DefaultAudioDevices, AudioPlatformError>;

    ConnectionPtr connection;
    pa_context* context = nullptr;
    AudioPlatform::DefaultDevicesHandler onDefaults;
    // Set for a subscription to source changes, which also hears SOURCE events.
    std::function<void()> onSourceChanged;
    std::function<void()> onLost;
    bool lostReported = false;
    std::shared_ptr<Pending<std::shared_ptr<SubscriptionCore>>> connecting;
    // The defaults read just before subscribing, reported once it succeeds.
    std::optional<DefaultsAnswer> initialDefaults;
    std::weak_ptr<SubscriptionCore> self;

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
        readValue<DefaultAudioDevices>(
            context, *cancelSlot,
            [this](std::optional<DefaultAudioDevices>* devices) {
                return pa_context_get_server_info(context, &fillDefaultDevices, devices);
            },
            noServerInformation(), [cancelSlot, then = std::move(then)](DefaultsAnswer devices) { then(std::move(devices)); });
    }

    void subscribed(Expected<Done, AudioPlatformError> done) {
        auto pending = std::exchange(connecting, nullptr);
        if (!pending) return;
        if (done && (!initialDefaults || !*initialDefaults)) {
            done = Unexpected{initialDefaults ? initialDefaults->error() : noServerInformation()};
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
        auto* core = static_cast<SubscriptionCore*>(userdata);
        const auto state = pa_context_get_state(context);
        if (core->connecting) {
            if (state == PA_CONTEXT_READY) {
                auto keep = core->self.lock();
                pa_context_set_subscribe_callback(context, &SubscriptionCore::onEvent, core);
                // Both requests go out at once and the server answers them in
                // order, so a change after the read comes as an event.
                core->readDefaults([keep](DefaultsAnswer devices) { keep->initialDefaults = std::move(devices); });
                auto succeeded = std::make_shared<bool>(false);
                OperationWatch::follow(
                    context,
                    pa_context_subscribe(
                        context,
                        core->onSourceChanged
                            ? static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE)
                            : PA_SUBSCRIPTION_MASK_SERVER,
                        [](pa_context*, int success, void* flag) { *static_cast<bool*>(flag) = success != 0; },
                        succeeded.get()),
                    core->connecting->cancel, [keep, succeeded, context](Expected<Done, AudioPlatformError> done) {
                        if (done && !*succeeded) done = Unexpected{makeError(contextError(context))};
                        keep->subscribed(std::move(done));
                    });
            } else if (!PA_CONTEXT_IS_GOOD(state)) {
                auto keep = core->self.lock();
                auto pending = std::exchange(core->connecting, nullptr);
                pending->cancel = nullptr;
                pending->finish(Unexpected{makeError(contextError(context))});
                core->teardown();
            }
            return;
        }
        if (PA_CONTEXT_IS_GOOD(state) || core->lostReported) return;
        core->lostReported = true;
        if (core->onLost) core->onLost();
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
        auto* core = static_cast<SubscriptionCore*>(userdata);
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

class PulseServerSubscription final : public AudioServerSubscription {
public:
    explicit PulseServerSubscription(std::shared_ptr<SubscriptionCore> core)
        : connection_(core->connection), core_(std::move(core)) {}

    ~PulseServerSubscription() override {
        onAudioThreadAndWait(*connection_, [core = std::move(core_)] { core->teardown(); });
    }

private:
    ConnectionPtr connection_;
    std::shared_ptr<SubscriptionCore> core_;
};

}  // namespace

PulseAudioPlatform::PulseAudioPlatform(std::chrono::milliseconds timeout)
    : PulseAudioPlatform(StrandTaskQueue::audioPool().get_executor(), timeout) {}

PulseAudioPlatform::PulseAudioPlatform(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout)
    : connection_(PulseConnection::make(std::move(executor), timeout)) {}

PulseAudioPlatform::~PulseAudioPlatform() = default;

Expected<AudioDeviceInfo, AudioPlatformError> PulseAudioPlatform::defaultSource() {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    auto devices = queryDefaultDevices(*connection_);
    if (!devices) return Unexpected{devices.error()};
    if (devices->sourceName.empty()) return Unexpected{makeError(PA_ERR_NOENTITY, "no default source")};
    return querySource(*connection_, devices->sourceName);
}

Expected<AudioDeviceInfo, AudioPlatformError> PulseAudioPlatform::defaultSinkMonitor() {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    auto devices = queryDefaultDevices(*connection_);
    if (!devices) return Unexpected{devices.error()};
    if (devices->sinkName.empty()) return Unexpected{makeError(PA_ERR_NOENTITY, "no default sink")};
    auto monitor = queryMonitorOfSink(*connection_, devices->sinkName);
    if (!monitor) return Unexpected{monitor.error()};
    return querySource(*connection_, *monitor);
}

Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> PulseAudioPlatform::createRecordStream(
    const std::string& sourceName, AudioFormat format, std::size_t fragmentFrames) {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, 0, 0};
    if (std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.sampleRate <= PA_RATE_MAX) {
        sampleSpec.rate = static_cast<std::uint32_t>(std::lround(format.sampleRate));
    }
    sampleSpec.channels = format.channels <= PA_CHANNELS_MAX ? static_cast<std::uint8_t>(format.channels) : 0;
    if (!pa_sample_spec_valid(&sampleSpec)) return Unexpected{makeError(PA_ERR_INVALID, "invalid record format")};
    using CorePtr = std::shared_ptr<StreamCore>;
    auto& connection = *connection_;
    auto connected = onReadyContext<CorePtr>(
        connection, [&connection, sourceName, sampleSpec, fragmentFrames](pa_context* context, const auto& pending) {
            pa_stream* raw = pa_stream_new(context, "Kestova Companion capture", &sampleSpec, nullptr);
            if (!raw) {
                pending->finish(Unexpected{makeError(contextError(context))});
                return;
            }
            auto core = std::make_shared<StreamCore>();
            core->self = core;
            core->connection = connection.shared_from_this();
            core->context = context;
            pa_context_ref(context);
            core->stream = raw;
            core->connecting = pending;
            pa_stream_set_state_callback(raw, &StreamCore::onState, core.get());
            pa_stream_set_read_callback(raw, &StreamCore::onRead, core.get());
            // Until READY the pending call holds the core; a timeout ends it.
            pending->cancel = [core] {
                core->connecting = nullptr;
                core->teardown();
            };
            pa_buffer_attr attributes;
            std::memset(&attributes, 0xff, sizeof attributes);
            attributes.fragsize = static_cast<std::uint32_t>(fragmentFrames * pa_frame_size(&sampleSpec));
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
            if (pa_stream_connect_record(raw, sourceName.c_str(), &attributes, flags) < 0) {
                core->connecting = nullptr;
                pending->cancel = nullptr;
                pending->finish(Unexpected{makeError(contextError(context))});
                core->teardown();
            }
        });
    if (!connected) return Unexpected{connected.error()};
    return std::unique_ptr<AudioRecordStream>(std::make_unique<PulseRecordStream>(std::move(*connected)));
}

Expected<Done, AudioPlatformError> PulseAudioPlatform::setSourceVolume(const std::string& sourceName, float scalar) {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("an audio-server call");
    auto source = querySource(*connection_, sourceName);
    if (!source) return Unexpected{source.error()};
    pa_cvolume volume;
    auto level = static_cast<pa_volume_t>(std::lround(std::clamp(scalar, 0.0f, 1.0f) * PA_VOLUME_NORM));
    unsigned channels = std::max<std::uint32_t>(source->format.channels, 1);
    pa_cvolume_set(&volume, channels, level);
    return onReadyContext<Done>(*connection_, [sourceName, volume](pa_context* context, const auto& pending) {
        successOperation(context, pending, [&](pa_context_success_cb_t callback, void* userdata) {
            return pa_context_set_source_volume_by_name(context, sourceName.c_str(), &volume, callback, userdata);
        });
    });
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseAudioPlatform::subscribeDefaultDevices(
    DefaultDevicesHandler onDefaults, std::function<void()> onLost) {
    return subscribe(std::move(onDefaults), nullptr, std::move(onLost));
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseAudioPlatform::subscribeSourceChanges(
    std::function<void()> onChanged, std::function<void()> onLost) {
    if (!onChanged) onChanged = [] {};
    return subscribe(nullptr, std::move(onChanged), std::move(onLost));
}

Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> PulseAudioPlatform::subscribe(
    DefaultDevicesHandler onDefaults, std::function<void()> onSourceChanged, std::function<void()> onLost) {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("a new audio-server connection");
    using CorePtr = std::shared_ptr<SubscriptionCore>;
    auto& connection = *connection_;
    auto subscribed = connection.call<CorePtr>([&connection, onDefaults = std::move(onDefaults),
                                                onSourceChanged = std::move(onSourceChanged),
                                                onLost = std::move(onLost)](const auto& pending) mutable {
        auto core = std::make_shared<SubscriptionCore>();
        core->self = core;
        core->connection = connection.shared_from_this();
        core->onDefaults = std::move(onDefaults);
        core->onSourceChanged = std::move(onSourceChanged);
        core->onLost = std::move(onLost);
        core->connecting = pending;
        auto context = connection.newContext(&SubscriptionCore::onState, core.get());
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
    return std::unique_ptr<AudioServerSubscription>(std::make_unique<PulseServerSubscription>(std::move(*subscribed)));
}

}  // namespace kestova
