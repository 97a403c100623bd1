/*
 * Records from a PulseAudio source and passes float frames to a handler on the audio thread.
 * open() creates a core there, connects its stream corked and waits until onState() sees READY and
 * hands the core over. start() then installs the handlers and uncorks, after which onRead()
 * delivers fragments and onState() reports a failure. Each way out ends in the core's teardown(),
 * whether a failed connect, a timeout or the destructor.
 */
#include "platform/audio/PulseRecordStream.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/audio/PulseAudioError.h"
#include "platform/audio/PulseConnection.h"
#include "platform/audio/PulseOperationWatch.h"
#include "platform/audio/SilenceableHandler.h"

namespace kestova {

// Runs on the audio thread, from before the connect until teardown(); the
// stream object only ever reaches it there.
struct PulseRecordStream::Core {
    // Keeps the connection, and with it the loop that the stream runs on, alive as long as the
    // core.
    std::shared_ptr<PulseConnection> connection;
    pa_context* context = nullptr;
    // A null stream means torn down; context is set and cleared along with it and holds a
    // reference of its own.
    pa_stream* stream = nullptr;
    AudioFormat format;
    // 0 until the stream is READY, and onRead() delivers nothing while it is.
    std::size_t frameBytes = 0;
    AudioBlockHandler onBlock;
    AudioStreamFailureHandler onFailure;
    bool failureReported = false;
    // Set while the connect waits for READY.
    std::shared_ptr<PendingCall<std::shared_ptr<Core>>> connecting;
    // Set by a destructor that stopped waiting for the teardown.
    std::atomic<bool> silenced{false};

    // May be called again, as the null stream makes later calls do nothing. The callbacks go first
    // so that the disconnect's state change doesn't come back into onState().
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

    // Serves two phases: while connecting is set, the state settles open()'s pending call;
    // afterwards only a failure matters.
    static void onState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<Core*>(userdata);
        auto keep = self->shared();
        const auto state = pa_stream_get_state(stream);
        if (auto connecting = self->connecting) {
            if (state == PA_STREAM_READY) {
                // Core and pending call hold each other through connecting and cancel, so both
                // links are cut here. The local copies, connecting and keep, hold the two until
                // this function returns.
                self->connecting = nullptr;
                // Taken from the connected stream, so format() and the frame size describe the
                // data that onRead() gets.
                const pa_sample_spec* sampleFormat = pa_stream_get_sample_spec(stream);
                self->format = AudioFormat{static_cast<double>(sampleFormat->rate), sampleFormat->channels};
                self->frameBytes = pa_frame_size(sampleFormat);
                // Holds the core until the stream object takes it over.
                connecting->cancel = nullptr;
                // If finish() returns false nobody takes the core over, so it is torn down here.
                if (!connecting->finish(keep)) self->teardown();
            } else if (!PA_STREAM_IS_GOOD(state)) {
                self->connecting = nullptr;
                connecting->cancel = nullptr;
                // The error is read before teardown() clears the context.
                connecting->finish(Unexpected{pulseError(contextErrorCode(self->context))});
                self->teardown();
            }
            return;
        }
        // Reports at most one failure. A stream that dies between open() and start() has no
        // handler to tell; start() finds it no longer READY and returns the error instead.
        if (PA_STREAM_IS_GOOD(state) || self->failureReported) return;
        self->failureReported = true;
        if (self->onFailure) self->onFailure(pulseError(contextErrorCode(self->context)));
    }

    // As few libpulse calls per fragment as possible: each one checks for a
    // fork with a getpid() system call. An empty peek ends the loop.
    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<Core*>(userdata);
        // A handler may end the stream, and with it the last owner.
        auto keep = self->shared();
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A null pointer with bytes is a hole in the record buffer.
            if (data && self->onBlock && self->frameBytes > 0) {
                // Bytes to frames: stereo float32 has 8 bytes per frame, so 3840 bytes are 480
                // frames. The pointer is valid only until the drop below, so a handler must copy
                // what it wants to keep.
                self->onBlock(static_cast<const float*>(data), bytes / self->frameBytes, self->format);
            }
            if (!self->stream) return;  // the handler ended the stream
            // Holes and fragments without a handler are dropped too, or the next peek would return
            // the same one again.
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<Core> shared() { return self.lock(); }
    // Weak, since a core holding a shared_ptr to itself would never be freed.
    std::weak_ptr<Core> self;
};

Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> PulseRecordStream::open(
    const std::shared_ptr<PulseConnection>& connection, const std::string& sourceName, AudioFormat format,
    std::size_t fragmentFrames) {
    // Rate and channels start at 0, which pa_sample_spec_valid() rejects, so a value that fails
    // the checks below ends in the invalid format error.
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, 0, 0};
    if (std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.sampleRate <= PA_RATE_MAX) {
        sampleSpec.rate = static_cast<std::uint32_t>(std::lround(format.sampleRate));
    }
    // Checked before the narrowing: 258 channels would otherwise wrap to 2 and pass as stereo.
    sampleSpec.channels = format.channels <= PA_CHANNELS_MAX ? static_cast<std::uint8_t>(format.channels) : 0;
    if (!pa_sample_spec_valid(&sampleSpec)) return Unexpected{pulseError(PA_ERR_INVALID, "invalid record format")};
    using CorePtr = std::shared_ptr<Core>;
    auto connected = connection->callOnReadyContext<CorePtr>(
        "a record stream on " + sourceName,
        [connection, sourceName, sampleSpec, fragmentFrames](pa_context* context, const auto& pending) {
            pa_stream* raw = pa_stream_new(context, "Kestova Companion capture", &sampleSpec, nullptr);
            if (!raw) {
                pending->finish(Unexpected{pulseError(contextErrorCode(context))});
                return;
            }
            auto core = std::make_shared<Core>();
            core->self = core;
            core->connection = connection;
            core->context = context;
            // Balanced by the unref in teardown().
            pa_context_ref(context);
            core->stream = raw;
            core->connecting = pending;
            // libpulse gets a bare pointer to the core, which is valid because teardown() clears
            // both callbacks before the core goes.
            pa_stream_set_state_callback(raw, &Core::onState, core.get());
            pa_stream_set_read_callback(raw, &Core::onRead, core.get());
            // Until READY the pending call holds the core; a timeout ends it.
            pending->cancel = [core] {
                core->connecting = nullptr;
                core->teardown();
            };
            pa_buffer_attr attributes;
            // All bits set is (uint32_t)-1 in each field, which leaves the choice to the server;
            // only the fragment size is asked for.
            std::memset(&attributes, 0xff, sizeof attributes);
            // In bytes: 480 frames of stereo float32 make 480 * 8 = 3840.
            attributes.fragsize = static_cast<std::uint32_t>(fragmentFrames * pa_frame_size(&sampleSpec));
            // Corked, so no audio flows before start() has set the handlers. ADJUST_LATENCY lets
            // the server fit the source's latency to the fragment size.
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
            if (pa_stream_connect_record(raw, sourceName.c_str(), &attributes, flags) < 0) {
                // Cleared before finishing, so that a later state change can't answer the same
                // call again. The local core keeps the object alive through teardown().
                core->connecting = nullptr;
                pending->cancel = nullptr;
                pending->finish(Unexpected{pulseError(contextErrorCode(context))});
                core->teardown();
            }
        });
    if (!connected) return Unexpected{connected.error()};
    return std::unique_ptr<AudioRecordStream>(new PulseRecordStream(std::move(*connected)));
}

// Relies on the order of the member declarations: connection_ is copied before core is moved from,
// and format_ reads the core_ member, already set.
PulseRecordStream::PulseRecordStream(std::shared_ptr<Core> core)
    : connection_(core->connection), core_(std::move(core)), format_(core_->format) {}

PulseRecordStream::~PulseRecordStream() {
    // Weak, so that the disconnect task stays the core's only owner from here.
    std::weak_ptr<Core> watched = core_;
    // The task owns the core: if the wait gives up, the core and its libpulse
    // objects stay alive until the audio thread tears them down.
    if (connection_->bridge().runAndWait("the record stream's disconnect",
                                         [core = std::move(core_)] { core->teardown(); })) {
        return;
    }
    // The wait gave up. If the task still holds the core, the flag stops the handlers that start()
    // wrapped; if the lock fails, the core is already gone.
    if (auto core = watched.lock()) core->silenced.store(true, std::memory_order_release);
}

Expected<Done, AudioPlatformError> PulseRecordStream::start(AudioBlockHandler onBlock,
                                                            AudioStreamFailureHandler onFailure) {
    return connection_->bridge().call<Done>(
        "the start of the record stream",
        [core = core_, onBlock = std::move(onBlock),
         onFailure = std::move(onFailure)](const std::shared_ptr<PendingCall<Done>>& pending) mutable {
            // The stream may have failed or been torn down since open().
            if (!core->stream || pa_stream_get_state(core->stream) != PA_STREAM_READY) {
                pending->finish(Unexpected{pulseError(contextErrorCode(core->context))});
                return;
            }
            // Installed before the uncork so that the first fragment finds its handler. The flag
            // they refer to lives in the core, which also holds the handlers.
            core->onBlock = unlessSilenced(core->silenced, std::move(onBlock));
            core->onFailure = unlessSilenced(core->silenced, std::move(onFailure));
            followSuccess(
                core->context, pending->cancel,
                [&core](bool* succeeded) { return pa_stream_cork(core->stream, 0, &setStreamSuccessFlag, succeeded); },
                [pending, core](Expected<Done, AudioPlatformError> done) { pending->finish(std::move(done)); });
        });
}

}  // namespace kestova
