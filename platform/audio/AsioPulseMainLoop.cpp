/*
 * Implements libpulse's pa_mainloop_api on a Boost.Asio executor, so that libpulse's callbacks run
 * as handlers of that executor. libpulse calls the static functions in State's table, which finds
 * its State through userdata. State's maps own the io, time and defer events, and queued handlers
 * share that ownership, so a freed event stays in memory until they have run and seen its dead
 * flag. Nothing here locks: handlers and libpulse calls must not run concurrently.
 */
#include "platform/audio/AsioPulseMainLoop.h"

#include <poll.h>
#include <pulse/mainloop-api.h>
#include <pulse/timeval.h>
#include <sys/time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace {

// libpulse marks a time on its monotonic clock with this bit of tv_usec
// (pa_timeval_rtstore); without it the time is wall-clock time.
constexpr suseconds_t kMonotonicTimeMark = static_cast<suseconds_t>(1L << 30);

}  // namespace

namespace kestova {
// The reactor's registration of one fd, shared by the io events on it:
// libpulse may hold two at once (a connecting socket's and then its
// channel's), and the reactor registers an fd only once.
struct FdWatch {
    FdWatch(const boost::asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
    boost::asio::posix::stream_descriptor descriptor;
    // Raised by ioNew and lowered by ioFree. With two events on fd 7 it is 2; freeing one leaves
    // 1, and the registration stays for the other.
    int users = 0;
};
}  // namespace kestova

// libpulse only declares the three event types, at global scope, and leaves their definition to
// the main loop, which is why they stand outside the namespace.
struct pa_io_event {
    pa_io_event(kestova::AsioPulseMainLoop::State* owner, std::shared_ptr<kestova::FdWatch> fdWatch, int descriptorFd)
        : loop(owner), fd(descriptorFd), watch(std::move(fdWatch)), descriptor(watch->descriptor) {}

    kestova::AsioPulseMainLoop::State* loop;  // valid while !dead
    int fd;
    // Has to be declared before `descriptor`, which the constructor binds through this member.
    // Holding it here also keeps that reference valid for handlers that outlive the entry in
    // State's map.
    std::shared_ptr<kestova::FdWatch> watch;
    boost::asio::posix::stream_descriptor& descriptor;
    pa_io_event_flags_t events = PA_IO_EVENT_NULL;
    pa_io_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_io_event_destroy_cb_t destroy = nullptr;
    // At most one wait is outstanding in each direction; these two flags keep arm() from stacking
    // a second.
    bool readWaiting = false;
    bool writeWaiting = false;
    // Set while a posted dispatch is queued. arm() does nothing meanwhile, and dispatch() arms
    // again when it is done.
    bool dispatchPending = false;
    bool dead = false;
};

struct pa_time_event {
    pa_time_event(kestova::AsioPulseMainLoop::State* owner, const boost::asio::any_io_executor& executor)
        : loop(owner), timer(executor) {}

    kestova::AsioPulseMainLoop::State* loop;
    boost::asio::steady_timer timer;
    pa_time_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_time_event_destroy_cb_t destroy = nullptr;
    // As libpulse gave it, handed back to the callback.
    timeval due{};
    // Advanced by every restart, so a wait that a restart overtook does nothing.
    std::uint64_t generation = 0;
    bool dead = false;
};

struct pa_defer_event {
    explicit pa_defer_event(kestova::AsioPulseMainLoop::State* owner) : loop(owner) {}

    kestova::AsioPulseMainLoop::State* loop;
    pa_defer_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool enabled = false;
    // True while a handler is in the executor's queue, so disabling and enabling again before it
    // runs does not queue a second one.
    bool posted = false;
    bool dead = false;
};

namespace kestova {

// The api table carries this object's address, so a State must stay where it was built.
struct AsioPulseMainLoop::State {
    explicit State(boost::asio::any_io_executor loopExecutor) : executor(std::move(loopExecutor)) {
        api.userdata = this;
        api.io_new = &State::ioNew;
        api.io_enable = &State::ioEnable;
        api.io_free = &State::ioFree;
        api.io_set_destroy = &State::ioSetDestroy;
        api.time_new = &State::timeNew;
        api.time_restart = &State::timeRestart;
        api.time_free = &State::timeFree;
        api.time_set_destroy = &State::timeSetDestroy;
        api.defer_new = &State::deferNew;
        api.defer_enable = &State::deferEnable;
        api.defer_free = &State::deferFree;
        api.defer_set_destroy = &State::deferSetDestroy;
        api.quit = &State::quitLoop;
    }

    // Each free call erases its entry and may run a destroy callback that frees further events, so
    // the loops take begin() afresh instead of keeping an iterator.
    ~State() {
        while (!ioEvents.empty()) ioFree(ioEvents.begin()->first);
        while (!timeEvents.empty()) timeFree(timeEvents.begin()->first);
        while (!deferEvents.empty()) deferFree(deferEvents.begin()->first);
    }

    static State& of(pa_mainloop_api* api) { return *static_cast<State*>(api->userdata); }

    // io events

    static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                              void* userdata) {
        State& self = of(api);
        auto& watch = self.watches[fd];
        if (!watch) watch = std::make_shared<FdWatch>(self.executor, fd);
        ++watch->users;
        auto event = std::make_shared<pa_io_event>(&self, watch, fd);
        event->callback = callback;
        event->userdata = userdata;
        event->events = events;
        self.ioEvents.emplace(event.get(), event);
        // The callback cannot run before ioNew returns, because arm() posts a dispatch for an fd
        // that is ready already.
        arm(event);
        return event.get();
    }

    // Waits for interest that was dropped are not cancelled. When one completes, ready() probes
    // with the new mask and arm() waits only for what is still wanted.
    static void ioEnable(pa_io_event* event, pa_io_event_flags_t events) {
        event->events = events;
        arm(event->loop->ioEvents.at(event));
    }

    static void ioFree(pa_io_event* event) {
        State& self = *event->loop;
        auto found = self.ioEvents.find(event);
        if (found == self.ioEvents.end()) return;
        // Keeps the event alive after the erase, for the lines below and the destroy callback.
        auto owned = found->second;
        self.ioEvents.erase(found);
        event->dead = true;
        // Waits of this event that are still queued find it dead. With its
        // last event the fd is released (which ends those waits), so the
        // descriptor object never closes it: the fd stays libpulse's.
        if (--event->watch->users == 0) {
            event->watch->descriptor.release();
            self.watches.erase(event->fd);
        }
        // Runs last, when the event has left the maps, so the callback may itself create or free
        // events.
        if (event->destroy) event->destroy(&self.api, event, event->userdata);
    }

    static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t destroy) { event->destroy = destroy; }

    // Hang-up and error have no bit here because poll() reports them unasked.
    static short pollMask(pa_io_event_flags_t events) {
        short mask = 0;
        if (events & PA_IO_EVENT_INPUT) mask |= POLLIN;
        if (events & PA_IO_EVENT_OUTPUT) mask |= POLLOUT;
        return mask;
    }

    static pa_io_event_flags_t flagsOf(short revents) {
        int flags = PA_IO_EVENT_NULL;
        if (revents & POLLIN) flags |= PA_IO_EVENT_INPUT;
        if (revents & POLLOUT) flags |= PA_IO_EVENT_OUTPUT;
        if (revents & POLLHUP) flags |= PA_IO_EVENT_HANGUP;
        if (revents & (POLLERR | POLLNVAL)) flags |= PA_IO_EVENT_ERROR;
        return static_cast<pa_io_event_flags_t>(flags);
    }

    // Waits for what the event asks for, unless it is ready already (see the
    // header: Asio only reports edges).
    static void arm(const std::shared_ptr<pa_io_event>& event) {
        if (event->dead || event->dispatchPending) return;
        const bool wantRead = (event->events & PA_IO_EVENT_INPUT) != 0;
        const bool wantWrite = (event->events & PA_IO_EVENT_OUTPUT) != 0;
        // Returns when no new wait is needed. With INPUT wanted and a read wait outstanding it
        // stops here; if OUTPUT is then added, it goes on and adds only the write wait.
        if ((!wantRead || event->readWaiting) && (!wantWrite || event->writeWaiting)) return;
        // The zero timeout makes this a query that never blocks the executor's thread.
        pollfd probe{event->fd, pollMask(event->events), 0};
        if (::poll(&probe, 1, 0) > 0 && probe.revents != 0) {
            postDispatch(event, flagsOf(probe.revents));
            return;
        }
        using Wait = boost::asio::posix::descriptor_base::wait_type;
        if (wantRead && !event->readWaiting) {
            event->readWaiting = true;
            event->descriptor.async_wait(Wait::wait_read, [event](const boost::system::error_code& error) {
                // Cleared before ready(), whose call to arm() would otherwise take this finished
                // wait for one still outstanding.
                event->readWaiting = false;
                ready(event, error, PA_IO_EVENT_INPUT);
            });
        }
        if (wantWrite && !event->writeWaiting) {
            event->writeWaiting = true;
            event->descriptor.async_wait(Wait::wait_write, [event](const boost::system::error_code& error) {
                event->writeWaiting = false;
                ready(event, error, PA_IO_EVENT_OUTPUT);
            });
        }
    }

    // A completed wait is only a hint: the reactor may report an edge that
    // belongs to an earlier registration of the same fd (libpulse frees and
    // makes io events for one fd all the time), and libpulse treats a read
    // that would block on a readable channel as a dead connection. So the fd
    // is asked once more before libpulse hears of it.
    static void ready(const std::shared_ptr<pa_io_event>& event, const boost::system::error_code& error,
                      pa_io_event_flags_t) {
        // The dead test comes first because `loop` may no longer exist for a freed event.
        if (event->dead || error == boost::asio::error::operation_aborted) return;
        pollfd probe{event->fd, pollMask(event->events), 0};
        if (::poll(&probe, 1, 0) > 0 && probe.revents != 0) {
            dispatch(event, flagsOf(probe.revents));
            return;
        }
        // The wait failed although poll() shows nothing. libpulse is told, since waiting again
        // could fail the same way without end.
        if (error) {
            dispatch(event, PA_IO_EVENT_ERROR);
            return;
        }
        arm(event);
    }

    static void postDispatch(const std::shared_ptr<pa_io_event>& event, pa_io_event_flags_t flags) {
        event->dispatchPending = true;
        boost::asio::post(event->loop->executor, [event, flags] {
            // Cleared before dispatch(), so that the arm() at its end is not turned away.
            event->dispatchPending = false;
            if (event->dead) return;
            dispatch(event, flags);
        });
    }

    static void dispatch(const std::shared_ptr<pa_io_event>& event, pa_io_event_flags_t flags) {
        // Hang-ups and errors are reported whatever was asked for, as poll() does.
        const int wanted = event->events | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR;
        // Interest may have changed since the probe: if INPUT and OUTPUT were found but only INPUT
        // is still enabled, only INPUT is reported.
        const auto reported = static_cast<pa_io_event_flags_t>(flags & wanted);
        if (reported != PA_IO_EVENT_NULL && event->callback) {
            event->callback(&event->loop->api, event.get(), event->fd, reported, event->userdata);
        }
        // If the callback left data unread, the probe in arm() finds it and posts another
        // dispatch, which gives libpulse level-triggered behaviour. If the callback freed the
        // event, arm() returns at once.
        arm(event);
    }

    // time events

    static boost::asio::steady_timer::time_point steadyTimeOf(const timeval& due) {
        timeval plain = due;
        const bool monotonic = (plain.tv_usec & kMonotonicTimeMark) != 0;
        // The mark must come off before the conversion, or it would count as microseconds. A
        // tv_sec of 5 with tv_usec of mark + 250000 becomes 5250000 µs on the monotonic clock.
        plain.tv_usec &= ~kMonotonicTimeMark;
        const auto dueUs = std::chrono::microseconds(static_cast<std::int64_t>(pa_timeval_load(&plain)));
        // steady_clock is CLOCK_MONOTONIC, libpulse's monotonic clock.
        if (monotonic) return boost::asio::steady_timer::time_point(dueUs);
        // A wall-clock time is turned into a distance from now: due at 12.5 s with the clock at
        // 10.0 s expires 2.5 s from now. A time already past gives a negative distance and expires
        // at once.
        timeval now{};
        pa_gettimeofday(&now);
        const auto nowUs = std::chrono::microseconds(static_cast<std::int64_t>(pa_timeval_load(&now)));
        return std::chrono::steady_clock::now() + (dueUs - nowUs);
    }

    static pa_time_event* timeNew(pa_mainloop_api* api, const timeval* due, pa_time_event_cb_t callback,
                                  void* userdata) {
        State& self = of(api);
        auto event = std::make_shared<pa_time_event>(&self, self.executor);
        event->callback = callback;
        event->userdata = userdata;
        self.timeEvents.emplace(event.get(), event);
        // Must follow the emplace, since timeRestart looks the event up in the map.
        timeRestart(event.get(), due);
        return event.get();
    }

    static void timeRestart(pa_time_event* raw, const timeval* due) {
        auto event = raw->loop->timeEvents.at(raw);
        // cancel() cannot recall a handler that is already queued with success. If the first start
        // got generation 1 and a restart makes it 2, the old handler still holds 1 and returns
        // without calling back.
        const std::uint64_t generation = ++event->generation;
        event->timer.cancel();
        if (!due) return;  // disabled
        event->due = *due;
        event->timer.expires_at(steadyTimeOf(*due));
        event->timer.async_wait([event, generation](const boost::system::error_code& error) {
            if (error || event->dead || event->generation != generation) return;
            // Fired: disabled until restarted (the callback may do so).
            ++event->generation;
            // A copy, because the callback may restart the timer, which overwrites `due` while
            // libpulse still holds the pointer.
            const timeval firedAt = event->due;
            if (event->callback) event->callback(&event->loop->api, event.get(), &firedAt, event->userdata);
        });
    }

    static void timeFree(pa_time_event* event) {
        State& self = *event->loop;
        auto found = self.timeEvents.find(event);
        if (found == self.timeEvents.end()) return;
        auto owned = found->second;
        self.timeEvents.erase(found);
        event->dead = true;
        // Ends a pending wait with an error, so its handler runs and drops its share of the event;
        // one already queued with success is stopped by `dead`.
        event->timer.cancel();
        if (event->destroy) event->destroy(&self.api, event, event->userdata);
    }

    static void timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t destroy) { event->destroy = destroy; }

    // defer events

    static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
        State& self = of(api);
        auto event = std::make_shared<pa_defer_event>(&self);
        event->callback = callback;
        event->userdata = userdata;
        self.deferEvents.emplace(event.get(), event);
        // A new defer event starts enabled, and its first callback comes from a posted handler,
        // after this function has returned.
        deferEnable(event.get(), 1);
        return event.get();
    }

    // Disabling leaves a queued handler in place; it finds the event disabled and does not post
    // itself again.
    static void deferEnable(pa_defer_event* raw, int enable) {
        raw->enabled = enable != 0;
        if (raw->enabled) postDefer(raw->loop->deferEvents.at(raw));
    }

    static void postDefer(const std::shared_ptr<pa_defer_event>& event) {
        if (event->posted) return;
        event->posted = true;
        boost::asio::post(event->loop->executor, [event] {
            // Cleared before the callback, which may disable and re-enable the event. That posts a
            // new handler, and the postDefer() below then sees `posted` set and adds none.
            event->posted = false;
            if (event->dead || !event->enabled) return;
            if (event->callback) event->callback(&event->loop->api, event.get(), event->userdata);
            // Enabled means "run on every turn of the loop".
            if (!event->dead && event->enabled) postDefer(event);
        });
    }

    static void deferFree(pa_defer_event* event) {
        State& self = *event->loop;
        auto found = self.deferEvents.find(event);
        if (found == self.deferEvents.end()) return;
        auto owned = found->second;
        self.deferEvents.erase(found);
        event->dead = true;
        if (event->destroy) event->destroy(&self.api, event, event->userdata);
    }

    static void deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t destroy) {
        event->destroy = destroy;
    }

    // Only records the request: the executor keeps running, and the owner learns of it through
    // quitRequested() and quitValue().
    static void quitLoop(pa_mainloop_api* api, int value) {
        State& self = of(api);
        self.quit = true;
        self.quitValue = value;
    }

    boost::asio::any_io_executor executor;
    pa_mainloop_api api{};
    // The key is the raw pointer libpulse holds, the value the owner. Handlers need the owner, so
    // functions given a raw pointer look it up here.
    std::unordered_map<pa_io_event*, std::shared_ptr<pa_io_event>> ioEvents;
    // An entry lasts as long as some io event uses the fd, so a number reused after that gets a
    // fresh registration.
    std::unordered_map<int, std::shared_ptr<FdWatch>> watches;
    std::unordered_map<pa_time_event*, std::shared_ptr<pa_time_event>> timeEvents;
    std::unordered_map<pa_defer_event*, std::shared_ptr<pa_defer_event>> deferEvents;
    bool quit = false;
    int quitValue = 0;
};

AsioPulseMainLoop::AsioPulseMainLoop(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

AsioPulseMainLoop::~AsioPulseMainLoop() = default;

// Points into State, so it must not be used once the state is gone.
pa_mainloop_api* AsioPulseMainLoop::api() { return &state_->api; }

bool AsioPulseMainLoop::quitRequested() const { return state_->quit; }

int AsioPulseMainLoop::quitValue() const { return state_->quitValue; }

}  // namespace kestova
