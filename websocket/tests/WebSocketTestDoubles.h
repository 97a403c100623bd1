/*
 * Stands in for the scheduler, connection, sample source and input volume that the WebSocket
 * server works with, so that tests can drive and inspect it. The connection stores the server's
 * handlers and calls them on its queue when the test delivers a message, releases held sends or
 * reports a failure. The sample source and the volume guard their state with a mutex, while the
 * connection's fields have no lock of their own. A generator adds PCM bytes that depend only on
 * their position in the stream.
 */
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/AudioSampleSource.h"
#include "capture/InputVolumeControlling.h"
#include "core/Scheduler.h"
#include "core/TaskQueue.h"
#include "websocket/CompanionConnection.h"

namespace kestova::testing {

// Another scheduler's clock and queues, remembering each serial queue by its
// label, so a test can reach the queue a component made for itself.
class QueueRecordingScheduler final : public Scheduler {
public:
    // Keeps only a reference, so the wrapped scheduler must outlive this one.
    explicit QueueRecordingScheduler(Scheduler& scheduler) : scheduler_(scheduler) {}

    Clock& clock() override { return scheduler_.clock(); }
    std::shared_ptr<TaskQueue> makeSerialQueue(std::string label) override {
        // The label is copied here, not moved, because the next line still needs it as the key. A
        // second queue with the same label replaces the first in the map.
        auto queue = scheduler_.makeSerialQueue(label);
        serialQueues_[label] = queue;
        return queue;
    }
    std::shared_ptr<TaskQueue> makeStrand(std::string label) override {
        auto queue = scheduler_.makeStrand(label);
        serialQueues_[label] = queue;
        return queue;
    }
    std::shared_ptr<TaskQueue> makeAudioStrand(std::string label) override {
        auto queue = scheduler_.makeAudioStrand(label);
        serialQueues_[label] = queue;
        return queue;
    }
    std::shared_ptr<TaskQueue> makeConcurrentQueue(std::string label, std::size_t width) override {
        // Concurrent queues are passed through without being recorded, so serialQueue() throws for
        // their labels.
        return scheduler_.makeConcurrentQueue(std::move(label), width);
    }
    TaskQueue& globalQueue(QualityOfService quality) override { return scheduler_.globalQueue(quality); }

    // The latest serial queue (or strand) made with this label.
    std::shared_ptr<TaskQueue> serialQueue(const std::string& label) const { return serialQueues_.at(label); }

private:
    Scheduler& scheduler_;
    std::map<std::string, std::shared_ptr<TaskQueue>> serialQueues_;
};

// A connection the test drives by hand: it records what the server sends,
// hands the server the messages the test delivers, and reports its end on
// the given queue like a real one (after cancel(), in a later task). Like a
// real one, it calls every handler on that queue.
class FakeCompanionConnection final : public CompanionConnection,
                                      public std::enable_shared_from_this<FakeCompanionConnection> {
public:
    struct Sent {
        WebSocketOpcode opcode;
        std::string payload;
    };

    // The object has to be owned by a shared_ptr: without one, weak_from_this() is empty and
    // neither state reports nor automatic send completions arrive. The queue must outlive the
    // connection.
    explicit FakeCompanionConnection(TaskQueue& queue) : queue_(queue) {}

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void start() override { started = true; }
    // There is one slot, and a delivery empties it, so the server has to ask again for each
    // message. The limit is recorded for the test but not applied to what it delivers.
    void receiveMessage(std::size_t maximumBytes, ReceiveHandler handler) override {
        receiveLimit = maximumBytes;
        receiveHandler_ = std::move(handler);
    }
    void send(WebSocketOpcode opcode, std::string payload, SendCompletion completion) override {
        // After cancel() a send is neither recorded nor completed.
        if (cancelled) return;
        sent.push_back({opcode, std::move(payload)});
        if (holdSendCompletions) {
            heldCompletions_.push_back(std::move(completion));
            return;
        }
        // Completes in a later task, not inside send(). The weak pointer keeps a queued task from
        // extending the connection's life, and cancelled is checked again because cancel() may
        // come in between.
        queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
            auto self = weak.lock();
            if (self && !self->cancelled && completion) completion(std::nullopt);
        });
    }
    void cancel() override {
        // A repeated call does nothing, so cancelling reports its state once. The waiting receive
        // and the held completions are dropped without being called.
        if (cancelled) return;
        cancelled = true;
        receiveHandler_ = nullptr;
        heldCompletions_.clear();
        report({CompanionConnectionState::Kind::cancelled, {}});
    }

    // Hands a message to the server's pending receive; false when none waits.
    bool deliver(CompanionReceivedMessage message) {
        if (!receiveHandler_) return false;
        // The slot is emptied before the call because the handler may ask for the next message
        // from inside; clearing it afterwards would erase that new request. The explicit nullptr
        // is there because a moved-from handler is not guaranteed to be empty.
        auto handler = std::move(receiveHandler_);
        receiveHandler_ = nullptr;
        // Capturing by reference relies on sync() returning only after the task has run.
        queue_.sync([&] { handler(std::move(message)); });
        return true;
    }
    bool deliverText(std::string text) {
        return deliver({std::nullopt, WebSocketOpcode::text, std::move(text), true});
    }
    bool deliverBinary(std::string bytes) {
        return deliver({std::nullopt, WebSocketOpcode::binary, std::move(bytes), true});
    }
    bool isReceiving() const { return static_cast<bool>(receiveHandler_); }

    void completeHeldSends(std::optional<std::string> error = std::nullopt) {
        // Taken out first, so a completion that sends again while holding is on adds to the new
        // list, not to the one being walked.
        auto completions = std::move(heldCompletions_);
        heldCompletions_.clear();
        queue_.sync([&] {
            for (auto& completion : completions) {
                // Checked for each entry, because one completion may cancel the connection and the
                // rest must then stay silent.
                if (!cancelled && completion) completion(error);
            }
        });
    }
    std::size_t heldSendCount() const { return heldCompletions_.size(); }

    // Leaves cancelled unset, so a later cancel() still reports its own state after the failure.
    void failWith(std::string error) { report({CompanionConnectionState::Kind::failed, std::move(error)}); }

    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const auto& message : sent) {
            if (message.opcode == WebSocketOpcode::text) result.push_back(message.payload);
        }
        return result;
    }
    std::vector<std::string> frames() const {
        std::vector<std::string> result;
        for (const auto& message : sent) {
            if (message.opcode == WebSocketOpcode::binary) result.push_back(message.payload);
        }
        return result;
    }

    bool started = false;
    bool cancelled = false;
    // Switching this off affects later sends only; those already held wait for
    // completeHeldSends().
    bool holdSendCompletions = false;
    std::size_t receiveLimit = 0;
    std::vector<Sent> sent;

private:
    void report(CompanionConnectionState state) {
        queue_.async([weak = weak_from_this(), state = std::move(state)] {
            // The handler is looked up when the task runs, so the one set by then gets the state.
            auto self = weak.lock();
            if (self && self->stateHandler_) self->stateHandler_(state);
        });
    }

    TaskQueue& queue_;
    StateHandler stateHandler_;
    ReceiveHandler receiveHandler_;
    std::deque<SendCompletion> heldCompletions_;
};

// A sample source whose chunks the test emits; thread-safe bookkeeping so the
// wire tests can read it while the server's queue calls it.
class FakeAudioSampleSource final : public AudioSampleSource {
public:
    void configure(int bufferSize, float micGain, float loopbackGain) override {
        std::lock_guard lock(mutex_);
        configured = {bufferSize, micGain, loopbackGain};
    }
    // A refused start is counted too, and leaves running false.
    bool start() override {
        std::lock_guard lock(mutex_);
        ++startCount;
        running = startResult;
        return startResult;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        // Counts each call, even when the source was not running.
        ++stopCount;
        running = false;
    }
    // Calls the handler on the test's own thread and without the lock, so the handler may call
    // back into this source. It does not look at running, so a test can also emit a chunk after
    // stop().
    void emit(const PcmChunk& chunk) {
        if (onSamples) onSamples(chunk);
    }

    struct Configuration {
        int bufferSize;
        float micGain;
        float loopbackGain;
    };
    int starts() const {
        std::lock_guard lock(mutex_);
        return startCount;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stopCount;
    }
    bool isRunning() const {
        std::lock_guard lock(mutex_);
        return running;
    }
    // Empty until the first configure(), then the latest values.
    std::optional<Configuration> configuration() const {
        std::lock_guard lock(mutex_);
        return configured;
    }

    bool startResult = true;

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::optional<Configuration> configured;
    int startCount = 0;
    int stopCount = 0;
    bool running = false;
};

// Reports a device with adjustable volume and accepts each new value as given, without clamping. A
// test reads the result through volume(), which takes the same lock as the server's calls.
class FakeInputVolume final : public InputVolumeControlling {
public:
    bool hasDefaultInputDevice() override { return true; }
    bool supportsInputVolume() override { return true; }
    std::optional<float> inputVolume() override {
        std::lock_guard lock(mutex_);
        return volume_;
    }
    bool setInputVolume(float scalar) override {
        std::lock_guard lock(mutex_);
        volume_ = scalar;
        return true;
    }
    float volume() {
        std::lock_guard lock(mutex_);
        return volume_;
    }

private:
    std::mutex mutex_;
    float volume_ = 0.2f;
};

// Deterministic PCM: sample i of the stream is (i * 7 + 3) as a 16-bit value,
// little-endian, so order and losses show in the bytes.
inline PcmChunk deterministicPcm(std::size_t firstByte, std::size_t byteCount) {
    PcmChunk chunk(byteCount);
    for (std::size_t i = 0; i < byteCount; ++i) {
        // Counted from the start of the stream, so chunks made one after another join without a
        // seam: (0, 100) and (100, 100) give the same bytes as (0, 200).
        const std::size_t position = firstByte + i;
        // Positions 80 and 81 belong to sample 40, which is 283 or 0x011b, giving the bytes 0x1b
        // and 0x01. The cast wraps at 65536, so sample 9362 is 1.
        const auto sample = static_cast<std::uint16_t>((position / 2) * 7 + 3);
        chunk[i] = static_cast<std::uint8_t>(position % 2 == 0 ? sample & 0xff : sample >> 8);
    }
    return chunk;
}

}  // namespace kestova::testing
