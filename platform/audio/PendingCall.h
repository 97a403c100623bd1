#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/Expected.h"
#include "platform/audio/PulseAudioError.h"

namespace kestova {

// The answer to one call, handed from the audio thread to the caller that
// waits for it. `what` names the call in the error of a wait that passes its
// limit.
//
// Threads: finish() on the audio thread, wait() on the caller's, timedOut()
// anywhere; `cancel` belongs to the audio thread. Shared by both sides, so it
// lives as long as the later of them needs it.
template <class R>
class PendingCall {
public:
    using Result = Expected<R, AudioPlatformError>;

    explicit PendingCall(std::string what) : what_(std::move(what)) {}

    // The first answer wins: false when there was one already (a timeout).
    bool finish(Result result) {
        std::lock_guard lock(mutex_);
        if (result_) return false;
        result_.emplace(std::move(result));
        ready_.notify_all();
        return true;
    }

    // The answer, or a timeout naming the call once the limit has passed.
    Result wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return result_.has_value(); })) {
            result_.emplace(Unexpected{pulseTimeoutError(what_, limit)});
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
    const std::string what_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result> result_;
    bool timedOut_ = false;
};

}  // namespace kestova
