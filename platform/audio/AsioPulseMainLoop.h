#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

struct pa_mainloop_api;

namespace kestova {

// libpulse's main loop interface served by a Boost.Asio executor, so the
// audio server connection runs on a thread that also does other work instead
// of a thread of its own: io events wait with stream_descriptor::async_wait,
// time events with steady_timer, and defer events run as posted handlers,
// posted again after each run for as long as they stay enabled.
//
// libpulse's io events are level-triggered while Asio's reactor is
// edge-triggered: the descriptors sit in a level-triggered epoll set of the
// loop's own, and the reactor waits on that set alone, so readiness that
// libpulse left unconsumed is reported again, and a fragment costs one
// wake-up without the reactor registering a descriptor again.
//
// Thread contract: the executor must run its handlers one at a time on one
// thread (a one-thread io_context or pool, or a strand). Every callback
// libpulse installed runs there, and every libpulse call on a context made
// with api() belongs there too, destruction of the loop included (it may be
// constructed anywhere). Descriptors stay libpulse's: an io event never closes its fd.
// Destruction frees the events libpulse left (their destroy callbacks run);
// handlers still queued then do nothing.
class AsioPulseMainLoop {
public:
    explicit AsioPulseMainLoop(boost::asio::any_io_executor executor);
    ~AsioPulseMainLoop();

    AsioPulseMainLoop(const AsioPulseMainLoop&) = delete;
    AsioPulseMainLoop& operator=(const AsioPulseMainLoop&) = delete;

    // For pa_context_new; valid while the loop lives.
    pa_mainloop_api* api();

    // Set by the quit entry of the interface (libpulse itself never calls it).
    bool quitRequested() const;
    int quitValue() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestova
