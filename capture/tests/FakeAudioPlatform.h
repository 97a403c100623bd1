/*
 * An in-memory AudioPlatform for tests, with no audio server behind it. Streams and subscriptions
 * made here register their callbacks in one shared State, and the test plays the server by calling
 * deliver(), serverChanged(), sourceChanged() or loseSubscription(), which run those callbacks on
 * the calling thread. The public fields set answers and failures beforehand, while counters and
 * records let the test see what the code under test opened and still holds. Callbacks are copied
 * out under the State's mutex and run after it is released, so they may call back into the
 * platform.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/AudioPlatform.h"

namespace kestova::testing {

// An audio server the test steers: the answers for the default source and
// the default sink's monitor come from functions (so they can follow the
// virtual clock), and the test hands captured blocks to the running stream.
class FakeAudioPlatform final : public AudioPlatform {
public:
    using DeviceAnswer = std::function<Expected<AudioDeviceInfo, AudioPlatformError>()>;

    // Independent of the devices set by setDevices(): a test that moves the default microphone
    // changes both, this for what defaultSource() answers and the other for what subscribers are
    // told.
    DeviceAnswer source = [] { return Expected<AudioDeviceInfo, AudioPlatformError>(device("mic", 48000, 1)); };
    DeviceAnswer sinkMonitor = [] {
        return Expected<AudioDeviceInfo, AudioPlatformError>(device("speaker.monitor", 48000, 2));
    };
    // The rate a created stream reports once connected; 0: the requested one.
    double connectedRate = 0;
    // Makes both kinds of subscription fail before anything is stored or counted, so
    // subscriptions() counts the successful default-device ones.
    bool failSubscription = false;
    // Runs inside createRecordStream, as the server's connect would (a test
    // lets virtual time pass there).
    std::function<void()> whileConnecting;
    // The volume writes in call order. A write does not change the volume that defaultSource()
    // reports; for that the test replaces source.
    std::vector<std::pair<std::string, float>> volumeWrites;

    static AudioDeviceInfo device(std::string name, double rate, std::uint32_t channels, bool bluetooth = false) {
        AudioDeviceInfo info;
        info.name = std::move(name);
        info.format = AudioFormat{rate, channels};
        info.formatCode = 5;
        info.isBluetooth = bluetooth;
        info.volume = 1.0f;
        return info;
    }

    static Unexpected<AudioPlatformError> error(int code, std::string message = "gone") {
        return Unexpected{AudioPlatformError{code, std::move(message), false}};
    }

    Expected<AudioDeviceInfo, AudioPlatformError> defaultSource() override { return source(); }
    Expected<AudioDeviceInfo, AudioPlatformError> defaultSinkMonitor() override { return sinkMonitor(); }

    Expected<std::unique_ptr<AudioRecordStream>, AudioPlatformError> createRecordStream(const std::string& sourceName,
                                                                                       AudioFormat format,
                                                                                       std::size_t) override {
        // Runs before the mutex is taken, so the hook may itself use the platform, for instance
        // deliver() or setDevices(), without deadlock.
        if (whileConnecting) whileConnecting();
        AudioFormat actual = format;
        if (connectedRate != 0) actual.sampleRate = connectedRate;
        std::lock_guard lock(state_->mutex);
        // Records the requested format, not the connected one. With 48000 requested and
        // connectedRate at 44100, createdStreams() shows 48000 while the stream's format() says
        // 44100.
        state_->created.push_back({sourceName, format});
        ++state_->liveStreams;
        // Built while the mutex is held, which works because Stream's constructor does not lock.
        // It counts as live from here, even if it is never started.
        return std::unique_ptr<AudioRecordStream>(std::make_unique<Stream>(state_, actual));
    }

    Expected<Done, AudioPlatformError> setSourceVolume(const std::string& sourceName, float scalar) override {
        volumeWrites.emplace_back(sourceName, scalar);
        return Done{};
    }

    // Reports the defaults at once, as the server's first answer would.
    Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeDefaultDevices(
        DefaultDevicesHandler onDefaults, std::function<void()> onLost) override {
        if (failSubscription) return error(6, "connection refused");
        DefaultAudioDevices initial;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->subscriptions;
            // Copied, not moved, because the handler is called once more below with the initial
            // devices.
            state_->onDefaults = onDefaults;
            state_->onLost = std::move(onLost);
            initial = state_->devices;
        }
        auto subscription = std::make_unique<Subscription>(state_);
        // Runs before the caller holds the subscription, so a handler must not rely on having it
        // yet. The mutex is free again here, and the new subscription already counts in
        // liveSubscriptions().
        onDefaults(initial);
        return std::unique_ptr<AudioServerSubscription>(std::move(subscription));
    }

    // Reports nothing by itself: sourceChanged() plays the server's event.
    Expected<std::unique_ptr<AudioServerSubscription>, AudioPlatformError> subscribeSourceChanges(
        std::function<void()> onChanged, std::function<void()> onLost) override {
        if (failSubscription) return error(6, "connection refused");
        std::lock_guard lock(state_->mutex);
        // Has its own slot, apart from the default-device callbacks: loseSubscription() leaves it
        // in place, and neither subscriptions() nor liveSubscriptions() counts it.
        state_->onSourceChanged = std::move(onChanged);
        state_->onSourceWatchLost = std::move(onLost);
        return std::unique_ptr<AudioServerSubscription>(std::make_unique<SourceSubscription>(state_));
    }
    // A source changed (muted, unmuted, removed), as the platform thread reports it.
    void sourceChanged() {
        std::function<void()> callback;
        {
            std::lock_guard lock(state_->mutex);
            callback = state_->onSourceChanged;
        }
        // Called without the mutex, as the callback may drop its subscription, whose destructor
        // takes the same mutex. The callback is empty, and nothing happens, when nobody is
        // subscribed.
        if (callback) callback();
    }

    // What the server would do on the audio thread.
    void deliver(const std::vector<float>& interleaved, AudioFormat format) {
        AudioBlockHandler handler;
        {
            std::lock_guard lock(state_->mutex);
            handler = state_->onBlock;
        }
        // Turns the sample count into frames: 960 interleaved floats in stereo are 480 frames.
        // Zero channels gives 0 frames instead of a division by zero. The format is passed on as
        // the test gives it and is not compared with the stream's, so the test must keep the two
        // in step.
        if (handler) handler(interleaved.data(), format.channels ? interleaved.size() / format.channels : 0, format);
    }
    // A server event, as the platform thread reports it: the defaults as
    // they stand now.
    void serverChanged() {
        DefaultDevicesHandler callback;
        DefaultAudioDevices current;
        {
            std::lock_guard lock(state_->mutex);
            callback = state_->onDefaults;
            // Taken under the same lock as the callback, so the handler gets a whole snapshot even
            // if setDevices() runs meanwhile.
            current = state_->devices;
        }
        if (callback) callback(current);
    }
    // The server went away: the live subscription reports its loss once.
    void loseSubscription() {
        std::function<void()> callback;
        {
            std::lock_guard lock(state_->mutex);
            // Emptying the slot is what makes the loss a single report: a second call finds
            // nothing to run. With onDefaults cleared as well, serverChanged() stays silent until
            // someone subscribes again. The lost subscription still counts as live until its owner
            // destroys it.
            callback = std::exchange(state_->onLost, nullptr);
            state_->onDefaults = nullptr;
        }
        if (callback) callback();
    }
    // Changes the devices without telling anyone; serverChanged() reports them, and a later
    // subscription gets them as its first answer.
    void setDevices(DefaultAudioDevices newDevices) {
        std::lock_guard lock(state_->mutex);
        state_->devices = std::move(newDevices);
    }

    struct CreatedStream {
        std::string sourceName;
        AudioFormat format;
    };
    // Returns a copy with one entry per stream in order of creation. Entries stay after their
    // streams are gone, so the list shows how often capture was rebuilt, while liveStreams() shows
    // what is still open.
    std::vector<CreatedStream> createdStreams() const {
        std::lock_guard lock(state_->mutex);
        return state_->created;
    }
    int liveStreams() const {
        std::lock_guard lock(state_->mutex);
        return state_->liveStreams;
    }
    int liveSubscriptions() const {
        std::lock_guard lock(state_->mutex);
        return state_->liveSubscriptions;
    }
    // The total over the platform's life, which never falls, so a subscription made again after a
    // loss shows as 2 here.
    int subscriptions() const {
        std::lock_guard lock(state_->mutex);
        return state_->subscriptions;
    }
    // Keeps the last started stream's handler even after the stream is gone,
    // to play a late audio-thread callback.
    AudioBlockHandler lastBlockHandler() const {
        std::lock_guard lock(state_->mutex);
        return state_->lastHandler;
    }

private:
    // Owned jointly by the platform and its streams and subscriptions, so their destructors can
    // still lock and update it when they outlive the platform. It has one slot per callback, so a
    // later registration replaces the earlier one.
    struct State {
        mutable std::mutex mutex;
        std::vector<CreatedStream> created;
        int liveStreams = 0;
        int subscriptions = 0;
        int liveSubscriptions = 0;
        AudioBlockHandler onBlock;
        AudioBlockHandler lastHandler;
        DefaultAudioDevices devices{"mic", "speaker"};
        DefaultDevicesHandler onDefaults;
        std::function<void()> onLost;
        std::function<void()> onSourceChanged;
        std::function<void()> onSourceWatchLost;
    };

    class SourceSubscription final : public AudioServerSubscription {
    public:
        explicit SourceSubscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~SourceSubscription() override {
            std::lock_guard lock(state_->mutex);
            state_->onSourceChanged = nullptr;
            state_->onSourceWatchLost = nullptr;
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Stream final : public AudioRecordStream {
    public:
        Stream(std::shared_ptr<State> state, AudioFormat format) : state_(std::move(state)), format_(format) {}
        ~Stream() override {
            std::lock_guard lock(state_->mutex);
            --state_->liveStreams;
            // A stream that never started has no handler in the slot, so destroying it must not
            // cut off another stream that is running.
            if (started_) state_->onBlock = nullptr;
        }
        AudioFormat format() const override { return format_; }
        Expected<Done, AudioPlatformError> start(AudioBlockHandler onBlock, AudioStreamFailureHandler) override {
            std::lock_guard lock(state_->mutex);
            state_->onBlock = onBlock;
            // The second copy survives the destructor, which clears onBlock alone. Through
            // lastBlockHandler() a test can thus call into the code under test after its stream
            // has gone.
            state_->lastHandler = onBlock;
            started_ = true;
            return Done{};
        }

    private:
        std::shared_ptr<State> state_;
        AudioFormat format_;
        bool started_ = false;
    };

    class Subscription final : public AudioServerSubscription {
    public:
        explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {
            ++state_->liveSubscriptions;
        }
        // Clears the callbacks, so server events played after the owner lets go reach nobody. A
        // callback that was already copied out for a call can still run.
        ~Subscription() override {
            std::lock_guard lock(state_->mutex);
            --state_->liveSubscriptions;
            state_->onDefaults = nullptr;
            state_->onLost = nullptr;
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestova::testing
