/*
 * Tells whether the caller is already inside the executor's context, and hands work over to it
 * with a bounded wait. Both waits of the bridge ask this first, because blocking the one thread
 * that must run the work could only end in the timeout.
 */
#include "platform/audio/AudioThreadBridge.h"

#include <pulse/pulseaudio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "core/Log.h"

namespace kestova {

AudioThreadBridge::AudioThreadBridge(boost::asio::any_io_executor executor, std::chrono::milliseconds limit)
    : executor_(std::move(executor)), limit_(limit) {}

bool AudioThreadBridge::onAudioThread() const {
    if (auto* pool = executor_.target<boost::asio::thread_pool::executor_type>()) {
        return pool->running_in_this_thread();
    }
    if (auto* io = executor_.target<boost::asio::io_context::executor_type>()) return io->running_in_this_thread();
    return false;
}

bool AudioThreadBridge::runAndWait(std::string_view what, std::function<void()> work) const {
    if (onAudioThread()) {
        work();
        return true;
    }
    // Shared with the task, which may run after this wait has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(executor_, [done, work = std::move(work)] {
        work();
        done->set_value();
    });
    // This frame holds the promise too, so a task dropped unrun ends in the timeout, not in a
    // broken promise. A promise's future does not block when destroyed, so giving up returns at
    // once.
    if (finished.wait_for(limit_) == std::future_status::ready) return true;
    logLine("MacCompanionApp: " + pulseTimeoutError(what, limit_).message + " on the audio thread; left to run there");
    return false;
}

AudioPlatformError AudioThreadBridge::callOnAudioThreadError() {
    return pulseError(PA_ERR_INTERNAL, "audio server call on the audio thread");
}

}  // namespace kestova
