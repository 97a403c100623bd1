#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/audio/PendingCall.h"

namespace kestova {

// Hands work from a caller's thread to the audio thread (the executor's) and
// waits for it, never longer than the limit. A wait that passes the limit
// says what it waited for: call() in its error, runAndWait() in a log line.
//
// Threads: any thread; the executor must run its handlers one at a time on
// one thread. Neither wait may start on the audio thread itself: call()
// fails there at once, runAndWait() runs its work in place. The bridge holds
// no state of the calls it hands over, so it may go while they still run.
class AudioThreadBridge {
public:
    AudioThreadBridge(boost::asio::any_io_executor executor, std::chrono::milliseconds limit);

    // True inside a handler of the executor's context (a strand task of the
    // audio pool included).
    bool onAudioThread() const;
    const boost::asio::any_io_executor& executor() const { return executor_; }
    std::chrono::milliseconds limit() const { return limit_; }

    // Runs start on the audio thread and waits for what it answers through
    // the pending call, up to the limit; a call that timed out has its
    // cancel run there afterwards.
    template <class R>
    Expected<R, AudioPlatformError> call(std::string what,
                                         std::function<void(const std::shared_ptr<PendingCall<R>>&)> start) const {
        if (onAudioThread()) return Unexpected{callOnAudioThreadError()};
        auto pending = std::make_shared<PendingCall<R>>(std::move(what));
        boost::asio::post(executor_, [pending, start = std::move(start)] { start(pending); });
        auto result = pending->wait(limit_);
        if (pending->timedOut()) {
            boost::asio::post(executor_, [pending] {
                if (auto cancel = std::exchange(pending->cancel, nullptr)) cancel();
            });
        }
        return result;
    }

    // Runs work on the audio thread and waits for it up to the limit, or runs
    // it in place there. False when the limit passed, with a line logged: the
    // work then runs whenever the audio thread gets to it (or never, when its
    // executor is gone first), so it must own everything it touches.
    bool runAndWait(std::string_view what, std::function<void()> work) const;

private:
    static AudioPlatformError callOnAudioThreadError();

    boost::asio::any_io_executor executor_;
    std::chrono::milliseconds limit_;
};

}  // namespace kestova
