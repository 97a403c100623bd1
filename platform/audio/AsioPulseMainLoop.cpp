#include "platform/audio/AsioPulseMainLoop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <pulse/mainloop-api.h>
#include <pulse/timeval.h>
#include <sys/time.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace {

// libpulse marks a time on its monotonic clock with this bit of tv_usec
// (pa_timeval_rtstore); without it the time is wall-clock time.
constexpr suseconds_t kMonotonicTimeMark = static_cast<suseconds_t>(1L << 30);

}  // namespace


struct pa_io_event {
    pa_io_event(kestova::AsioPulseMainLoop::State* owner, int descriptorFd) : loop(owner), fd(descriptorFd) {}

    kestova::AsioPulseMainLoop::State* loop;  // valid while !dead
    int fd;
    pa_io_event_flags_t events = PA_IO_EVENT_NULL;
    pa_io_event_cb_t callback = nullptr;
    void* userdata = nullptr;
    pa_io_event_destroy_cb_t destroy = nullptr;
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

namespace {

std::uint32_t readinessMask(pa_io_event_flags_t events) {
    std::uint32_t mask = 0;
    if (events & PA_IO_EVENT_INPUT) mask |= POLLIN;
    if (events & PA_IO_EVENT_OUTPUT) mask |= POLLOUT;
    return mask;
}

// poll() and epoll share these bits.
pa_io_event_flags_t flagsOf(std::uint32_t revents) {
    int flags = PA_IO_EVENT_NULL;
    if (revents & POLLIN) flags |= PA_IO_EVENT_INPUT;
    if (revents & POLLOUT) flags |= PA_IO_EVENT_OUTPUT;
    if (revents & POLLHUP) flags |= PA_IO_EVENT_HANGUP;
    if (revents & (POLLERR | POLLNVAL)) flags |= PA_IO_EVENT_ERROR;
    return static_cast<pa_io_event_flags_t>(flags);
}

}  // namespace

// The loop's epoll set and the reactor's one wait on it; shared with that
// wait's handler, which may outlive the loop.
struct IoHub {
    // The io events on one fd (libpulse may hold two at once: a connecting
    // socket's and then its channel's) and what the set holds for it.
    struct Watcher {
        std::vector<std::shared_ptr<pa_io_event>> events;
        std::uint32_t mask = 0;
        bool inSet = false;
    };

    IoHub(const boost::asio::any_io_executor& executor, int epollFd) : executor_(executor), set(executor, epollFd) {}

    static std::shared_ptr<IoHub> make(const boost::asio::any_io_executor& executor) {
        const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        auto hub = std::make_shared<IoHub>(executor, epollFd);
        hub->self = hub;
        return hub;
    }

    // After an event on fd came, went or changed what it asks for: the set
    // asks for the union of the living events' wishes; an fd nobody asks
    // anything of leaves the set, as a disabled event hears nothing.
    void update(int fd) {
        auto found = watchers.find(fd);
        if (found == watchers.end()) return;
        Watcher& watcher = found->second;
        std::uint32_t mask = 0;
        for (const auto& event : watcher.events) mask |= readinessMask(event->events);
        if (mask == 0) {
            if (watcher.inSet) ::epoll_ctl(set.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
            watcher.inSet = false;
        } else if (!watcher.inSet || mask != watcher.mask) {
            epoll_event wanted{};
            wanted.events = mask;
            wanted.data.fd = fd;
            if (::epoll_ctl(set.native_handle(), watcher.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &wanted) == 0) {
                watcher.inSet = true;
            } else {
                reportBroken(fd);
            }
        }
        watcher.mask = mask;
        if (watcher.events.empty()) watchers.erase(found);
        watch();
    }

    // An fd the set refuses: its events hear an error, as poll() would say.
    void reportBroken(int fd) {
        boost::asio::post(executor_, [hub = self.lock(), fd] {
            if (!hub || hub->closed) return;
            hub->dispatch(fd, POLLERR, false);
        });
    }

    // Keeps one wait on the set while it holds anything.
    void watch() {
        if (waiting || closed) return;
        bool any = false;
        for (const auto& [fd, watcher] : watchers) any = any || watcher.inSet;
        if (!any) return;
        waiting = true;
        set.async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [hub = self.lock()](const boost::system::error_code& error) {
                           hub->waiting = false;
                           if (hub->closed || error == boost::asio::error::operation_aborted) return;
                           hub->serviceReady();
                       });
    }

    // What is ready, in one call; an fd after the first is asked again just
    // before its callbacks run, since an earlier callback may have read what
    // it had. A few rounds, then the other work of the thread gets its turn
    // (the wait is ready again at once if more is).
    void serviceReady() {
        for (int turn = 0; turn < 4 && !closed; ++turn) {
            std::array<epoll_event, 8> ready{};
            const int count = ::epoll_wait(set.native_handle(), ready.data(), static_cast<int>(ready.size()), 0);
            if (count <= 0) break;
            for (int i = 0; i < count && !closed; ++i) dispatch(ready[i].data.fd, ready[i].events, i > 0);
            if (count < static_cast<int>(ready.size())) break;
        }
        watch();
    }

    void dispatch(int fd, std::uint32_t revents, bool askAgain) {
        auto found = watchers.find(fd);
        if (found == watchers.end()) return;
        const auto events = found->second.events;  // a callback may free any of them
        bool someoneRan = askAgain;
        for (const auto& event : events) {
            if (event->dead || !event->callback) continue;
            pa_io_event_flags_t flags = flagsOf(revents);
            if (someoneRan) {
                // An earlier callback may have read what was there: ask again.
                pollfd probe{fd, static_cast<short>(readinessMask(event->events)), 0};
                if (::poll(&probe, 1, 0) <= 0) continue;
                flags = flagsOf(static_cast<std::uint16_t>(probe.revents));
            }
            // Hang-ups and errors are reported whatever was asked for, as poll() does.
            const int wanted = event->events | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR;
            const auto reported = static_cast<pa_io_event_flags_t>(flags & wanted);
            if (reported == PA_IO_EVENT_NULL) continue;
            someoneRan = true;
            event->callback(api, event.get(), fd, reported, event->userdata);
        }
    }

    void close() {
        closed = true;
        boost::system::error_code ignored;
        set.close(ignored);
    }

    boost::asio::any_io_executor executor_;
    pa_mainloop_api* api = nullptr;  // the owning loop's, set by it
    boost::asio::posix::stream_descriptor set;
    std::unordered_map<int, Watcher> watchers;
    std::weak_ptr<IoHub> self;
    bool waiting = false;
    bool closed = false;
};

struct AsioPulseMainLoop::State {
    explicit State(boost::asio::any_io_executor loopExecutor)
        : executor(std::move(loopExecutor)), hub(IoHub::make(executor)) {
        hub->api = &api;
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

    ~State() {
        while (!ioEvents.empty()) ioFree(ioEvents.begin()->first);
        while (!timeEvents.empty()) timeFree(timeEvents.begin()->first);
        while (!deferEvents.empty()) deferFree(deferEvents.begin()->first);
        hub->close();
    }

    static State& of(pa_mainloop_api* api) { return *static_cast<State*>(api->userdata); }

    // io events
    //
    // Every descriptor libpulse watches sits in one level-triggered epoll set
    // of this loop, changed only when what libpulse asks for changes; the
    // reactor watches that set's descriptor alone. So a fragment costs one
    // wake-up and no re-registration, and an epoll_wait on the set tells
    // what is ready now, not an edge from the past.

    static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                              void* userdata) {
        State& self = of(api);
        auto event = std::make_shared<pa_io_event>(&self, fd);
        event->callback = callback;
        event->userdata = userdata;
        event->events = events;
        self.ioEvents.emplace(event.get(), event);
        self.hub->watchers[fd].events.push_back(event);
        self.hub->update(fd);
        return event.get();
    }

    static void ioEnable(pa_io_event* event, pa_io_event_flags_t events) {
        event->events = events;
        event->loop->hub->update(event->fd);
    }

    static void ioFree(pa_io_event* event) {
        State& self = *event->loop;
        auto found = self.ioEvents.find(event);
        if (found == self.ioEvents.end()) return;
        auto owned = found->second;
        self.ioEvents.erase(found);
        event->dead = true;
        // With its last event the fd leaves the set; it stays libpulse's.
        auto& watcher = self.hub->watchers[event->fd];
        std::erase(watcher.events, owned);
        self.hub->update(event->fd);
        if (event->destroy) event->destroy(&self.api, event, event->userdata);
    }

    static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t destroy) { event->destroy = destroy; }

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
    std::unordered_map<pa_io_event*, std::shared_ptr<pa_io_event>> ioEvents;
    std::shared_ptr<IoHub> hub;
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
