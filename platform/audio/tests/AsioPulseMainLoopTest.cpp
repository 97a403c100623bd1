// libpulse driven by an io_context that the test thread runs: against a real,
// private audio server, and on plain pipes for the event semantics.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/AsioPulseMainLoop.h"
#include "testsupport/PulseAudioDaemon.h"

namespace kestova {
namespace {

using namespace std::chrono_literals;
using testing::PulseAudioDaemon;

// Runs the io_context until the condition holds or the limit passes.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& condition,
              std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the deadline, so one that already holds gives true even when
    // the limit has run out, and the handlers are not run at all in that case.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without running later handlers. The restart clears that state before each slice.
        io.restart();
        // Short slices bound the delay between a condition turning true and the loop seeing it to
        // about 5 ms. Handlers may therefore run a little past that moment, so a count checked
        // after the wait can be higher than the one waited for.
        io.run_for(5ms);
    }
    return true;
}

// Owns both descriptors and closes them together. A test that needs one end to live longer has to
// duplicate it first.
class Pipe {
public:
    Pipe() {
        // Non-blocking ends make a read of an empty pipe fail at once. A callback that came
        // without data would then show up in the counts instead of hanging the test thread.
        if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    int readEnd() const { return ends_[0]; }
    int writeEnd() const { return ends_[1]; }

private:
    int ends_[2];
};

// What the callbacks of one io event saw, reached through the event's userdata pointer. A record
// must outlive its event, and where the loop destroys a leftover event it must outlive the loop
// too.
struct IoRecord {
    int calls = 0;
    int bytesRead = 0;
    std::vector<pa_io_event_flags_t> flags;
    bool destroyed = false;
};

// Reads one byte per call: readiness left behind must be reported again.
void readOneByte(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t flags, void* userdata) {
    auto* record = static_cast<IoRecord*>(userdata);
    ++record->calls;
    record->flags.push_back(flags);
    char byte = 0;
    // Only a successful read counts here while calls rises regardless, so a callback without data
    // makes the two numbers differ.
    if (::read(fd, &byte, 1) == 1) ++record->bytesRead;
}

TEST(AsioPulseMainLoopTest, IoEventsAreLevelTriggeredAndNeverCloseTheDescriptor) {
    boost::asio::io_context io;
    Pipe pipe;
    IoRecord record;
    {
        // The loop lives in an inner scope so that the pipe can be examined after the loop's
        // destructor has run.
        AsioPulseMainLoop loop(io.get_executor());
        pa_mainloop_api* api = loop.api();
        pa_io_event* event = api->io_new(api, pipe.readEnd(), PA_IO_EVENT_INPUT, readOneByte, &record);
        api->io_set_destroy(event, [](pa_mainloop_api*, pa_io_event*, void* userdata) {
            static_cast<IoRecord*>(userdata)->destroyed = true;
        });

        // Three bytes in one write are one edge; each is read in its own call.
        ASSERT_EQ(::write(pipe.writeEnd(), "abc", 3), 3);
        EXPECT_TRUE(runUntil(io, [&] { return record.bytesRead == 3; }));
        // A further 50 ms of running gives an unwanted fourth call the chance to happen. Checking
        // straight after the wait would prove little.
        io.restart();
        io.run_for(50ms);
        EXPECT_EQ(record.calls, 3);  // and no call once it is drained
        // Equality, not a bit test: a hang-up or error bit beside the input bit would fail here.
        for (auto flags : record.flags) EXPECT_EQ(flags, PA_IO_EVENT_INPUT);

        // Disabled: data waits; enabled again: reported although no new edge came.
        api->io_enable(event, PA_IO_EVENT_NULL);
        ASSERT_EQ(::write(pipe.writeEnd(), "d", 1), 1);
        io.restart();
        io.run_for(50ms);
        EXPECT_EQ(record.calls, 3);
        api->io_enable(event, PA_IO_EVENT_INPUT);
        EXPECT_TRUE(runUntil(io, [&] { return record.bytesRead == 4; }));

        // The io_context does not run between this call and the next check, so the destroy
        // callback has to be called from within io_free.
        api->io_free(event);
        EXPECT_TRUE(record.destroyed);
        // No event is left to read this byte, so it stays in the pipe for the check after the loop
        // is gone. The calls stay at 4: three for "abc" and one for "d".
        ASSERT_EQ(::write(pipe.writeEnd(), "e", 1), 1);
        io.restart();
        io.run_for(50ms);
        EXPECT_EQ(record.calls, 4);
    }
    // The descriptor is still open and usable after the event and the loop are gone.
    EXPECT_NE(::fcntl(pipe.readEnd(), F_GETFD), -1);
    char byte = 0;
    EXPECT_EQ(::read(pipe.readEnd(), &byte, 1), 1);
    EXPECT_EQ(byte, 'e');
}

// libpulse hands a connected socket from its connector to its channel while
// both have an io event on it.
TEST(AsioPulseMainLoopTest, TwoEventsOnOneDescriptorBothWorkAndEitherMayGoFirst) {
    boost::asio::io_context io;
    // The loop is declared after the io_context whose executor it uses, so it is destroyed first.
    AsioPulseMainLoop loop(io.get_executor());
    pa_mainloop_api* api = loop.api();
    Pipe pipe;
    IoRecord first;
    IoRecord second;
    auto countOnly = [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t, void* userdata) {
        ++static_cast<IoRecord*>(userdata)->calls;
        // This callback leaves the data unread, so with level-triggered events it would be called
        // again and again. Disabling itself keeps its count at exactly 1 and also checks that an
        // event may be disabled from its own callback.
        a->io_enable(e, PA_IO_EVENT_NULL);
    };
    pa_io_event* firstEvent = api->io_new(api, pipe.readEnd(), PA_IO_EVENT_INPUT, countOnly, &first);
    pa_io_event* secondEvent = api->io_new(api, pipe.readEnd(), PA_IO_EVENT_INPUT, readOneByte, &second);
    ASSERT_EQ(::write(pipe.writeEnd(), "ab", 2), 2);
    EXPECT_TRUE(runUntil(io, [&] { return first.calls == 1 && second.bytesRead == 2; }));

    // The first goes; the second still hears the fd.
    api->io_free(firstEvent);
    ASSERT_EQ(::write(pipe.writeEnd(), "c", 1), 1);
    EXPECT_TRUE(runUntil(io, [&] { return second.bytesRead == 3; }));
    api->io_free(secondEvent);

    // And a new event on the same fd after both went.
    IoRecord third;
    // Freeing the last event on a descriptor must leave it fit to be watched again, as a
    // descriptor number may come back with a new event.
    pa_io_event* thirdEvent = api->io_new(api, pipe.readEnd(), PA_IO_EVENT_INPUT, readOneByte, &third);
    ASSERT_EQ(::write(pipe.writeEnd(), "d", 1), 1);
    EXPECT_TRUE(runUntil(io, [&] { return third.bytesRead == 1; }));
    api->io_free(thirdEvent);
    EXPECT_EQ(first.calls, 1);
}

TEST(AsioPulseMainLoopTest, WriteReadinessAndHangUpAreReported) {
    boost::asio::io_context io;
    AsioPulseMainLoop loop(io.get_executor());
    pa_mainloop_api* api = loop.api();
    // Held by pointer so that both ends can be closed in the middle of the test.
    auto pipe = std::make_unique<Pipe>();
    IoRecord writer;
    // An empty pipe has room, so it is writable from the start and the event needs no data to
    // fire.
    pa_io_event* writable = api->io_new(
        api, pipe->writeEnd(), PA_IO_EVENT_OUTPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t flags, void* userdata) {
            auto* record = static_cast<IoRecord*>(userdata);
            ++record->calls;
            record->flags.push_back(flags);
            a->io_enable(e, PA_IO_EVENT_NULL);  // once is enough
        },
        &writer);
    EXPECT_TRUE(runUntil(io, [&] { return writer.calls == 1; }));
    ASSERT_EQ(writer.flags.size(), 1u);
    EXPECT_EQ(writer.flags[0], PA_IO_EVENT_OUTPUT);
    api->io_free(writable);

    // The write end closes: the read end hangs up.
    int readEnd = ::dup(pipe->readEnd());
    pipe.reset();
    IoRecord reader;
    // The event is made after the write end has closed, so a hang-up that is already there must be
    // reported too, with no later change to trigger it.
    pa_io_event* hungUp = api->io_new(
        api, readEnd, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t flags, void* userdata) {
            auto* record = static_cast<IoRecord*>(userdata);
            ++record->calls;
            record->flags.push_back(flags);
            a->io_enable(e, PA_IO_EVENT_NULL);
        },
        &reader);
    EXPECT_TRUE(runUntil(io, [&] { return reader.calls == 1; }));
    ASSERT_EQ(reader.flags.size(), 1u);
    // A bit test, because other flags may be reported together with the hang-up.
    EXPECT_TRUE(reader.flags[0] & PA_IO_EVENT_HANGUP);
    api->io_free(hungUp);
    ::close(readEnd);
}

struct TimeRecord {
    std::vector<std::chrono::steady_clock::time_point> fired;
    bool destroyed = false;
};

void recordFiring(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    // Stores when the callback ran, not the time it was asked for, so the test can measure delay
    // and order on one steady clock.
    static_cast<TimeRecord*>(userdata)->fired.push_back(std::chrono::steady_clock::now());
}

TEST(AsioPulseMainLoopTest, TimeEventsFireOnceAtTheirTimeOnEitherClock) {
    boost::asio::io_context io;
    AsioPulseMainLoop loop(io.get_executor());
    pa_mainloop_api* api = loop.api();
    // Taken before the due times are computed, so the measured delays include the full 40 ms and
    // 20 ms.
    const auto start = std::chrono::steady_clock::now();

    // Wall-clock time, as pa_gettimeofday gives it.
    TimeRecord wall;
    timeval due{};
    // pa_gettimeofday fills the timeval and returns its address, and pa_timeval_add then moves the
    // same object forward by 40 ms.
    pa_timeval_add(pa_gettimeofday(&due), 40 * PA_USEC_PER_MSEC);
    pa_time_event* wallEvent = api->time_new(api, &due, recordFiring, &wall);

    // The monotonic clock, marked as libpulse marks it.
    TimeRecord monotonic;
    timeval monotonicDue{};
    pa_timeval_store(&monotonicDue, pa_rtclock_now() + 20 * PA_USEC_PER_MSEC);
    // Microseconds below one second stay under 1,000,000 and so fit in 20 bits. Bit 30 is
    // therefore free to carry the mark: 250,000 becomes 1,073,991,824, and clearing the bit gives
    // 250,000 back.
    monotonicDue.tv_usec |= static_cast<suseconds_t>(1L << 30);
    // Created after the wall-clock event but due 20 ms earlier, so the order checked below follows
    // from the due times and not from the order of creation.
    pa_time_event* monotonicEvent = api->time_new(api, &monotonicDue, recordFiring, &monotonic);

    // Restarted to later, then disabled before it fires.
    TimeRecord disabled;
    pa_time_event* disabledEvent = api->time_new(api, &due, recordFiring, &disabled);
    // A null time disarms the event without freeing it. It had the same due time as the wall-clock
    // event, so the extra 80 ms run below would show it firing.
    api->time_restart(disabledEvent, nullptr);

    EXPECT_TRUE(runUntil(io, [&] { return !wall.fired.empty() && !monotonic.fired.empty(); }));
    io.restart();
    io.run_for(80ms);
    ASSERT_EQ(wall.fired.size(), 1u);
    ASSERT_EQ(monotonic.fired.size(), 1u);
    EXPECT_TRUE(disabled.fired.empty());
    // The lower bounds are 5 ms and 2 ms under the requested delays, which leaves room for small
    // differences between the clocks.
    EXPECT_GE(wall.fired[0] - start, 35ms);
    EXPECT_GE(monotonic.fired[0] - start, 18ms);
    EXPECT_LT(monotonic.fired[0], wall.fired[0]);

    // A fired event runs again when restarted.
    pa_timeval_add(pa_gettimeofday(&due), 5 * PA_USEC_PER_MSEC);
    // The event object is reused after it has fired: firing disarms it but does not free it.
    api->time_restart(wallEvent, &due);
    EXPECT_TRUE(runUntil(io, [&] { return wall.fired.size() == 2; }));

    api->time_set_destroy(disabledEvent, [](pa_mainloop_api*, pa_time_event*, void* userdata) {
        static_cast<TimeRecord*>(userdata)->destroyed = true;
    });
    api->time_free(disabledEvent);
    EXPECT_TRUE(disabled.destroyed);
    api->time_free(wallEvent);
    api->time_free(monotonicEvent);
}

TEST(AsioPulseMainLoopTest, DeferEventsRunOnEveryTurnWhileEnabledAndLeftEventsAreDestroyedWithTheLoop) {
    boost::asio::io_context io;
    // Declared outside the loop's scope because the destroy callback writes to it while the loop
    // is being destroyed.
    struct DeferRecord {
        int runs = 0;
        int disableAfter = 5;
        bool destroyed = false;
    } record;
    {
        AsioPulseMainLoop loop(io.get_executor());
        pa_mainloop_api* api = loop.api();
        pa_defer_event* event = api->defer_new(
            api,
            [](pa_mainloop_api* a, pa_defer_event* e, void* userdata) {
                auto* r = static_cast<DeferRecord*>(userdata);
                // The event disables itself in its fifth run, so reaching 5 takes five turns of
                // the loop, and a sixth run would mean that the disabling had no effect.
                if (++r->runs == r->disableAfter) a->defer_enable(e, 0);
            },
            &record);
        api->defer_set_destroy(event, [](pa_mainloop_api*, pa_defer_event*, void* userdata) {
            static_cast<DeferRecord*>(userdata)->destroyed = true;
        });
        EXPECT_TRUE(runUntil(io, [&] { return record.runs == 5; }));
        io.restart();
        io.run_for(30ms);
        EXPECT_EQ(record.runs, 5);
        // Enabled twice in a row: still one run per turn, not two.
        record.disableAfter = 6;
        // One more run brings the count from 5 to 6, where the callback disables the event again.
        // A second queued run left over from the double enable would make it 7.
        api->defer_enable(event, 1);
        api->defer_enable(event, 1);
        EXPECT_TRUE(runUntil(io, [&] { return record.runs == 6; }));
        io.restart();
        io.run_for(30ms);
        EXPECT_EQ(record.runs, 6);
        // The event is never freed by hand, so only the loop's destructor can set this flag.
        EXPECT_FALSE(record.destroyed);
    }
    EXPECT_TRUE(record.destroyed);
    // Nothing queued before the loop went runs after it.
    io.restart();
    io.run_for(30ms);
    EXPECT_EQ(record.runs, 6);
}

class AsioPulseMainLoopServerTest : public ::testing::TestWithParam<testing::AudioServerKind> {};

// A whole client on the adapter: connect, ask, record, lose the server.
TEST_P(AsioPulseMainLoopServerTest, ConnectsQueriesRecordsAndNoticesTheServerGoing) {
    PulseAudioDaemon daemon(GetParam());
    boost::asio::io_context io;
    AsioPulseMainLoop loop(io.get_executor());

    pa_context* context = pa_context_new(loop.api(), "AsioPulseMainLoopTest");
    ASSERT_NE(context, nullptr);
    // The call only starts the connection, and the rest happens in handlers on the io_context.
    // Without autospawn libpulse does not launch a server of its own if none answers.
    ASSERT_GE(pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr), 0);
    // The wait also ends on a failed state, so a refused connection is reported at once with its
    // error text instead of after the full limit.
    ASSERT_TRUE(runUntil(io, [&] {
        auto state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }));
    ASSERT_EQ(pa_context_get_state(context), PA_CONTEXT_READY) << pa_strerror(pa_context_errno(context));

    std::string defaultSink;
    pa_operation* query = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            // The info pointer is null when the query fails, and its strings are valid only during
            // the callback, so the name is copied.
            if (info && info->default_sink_name) *static_cast<std::string*>(userdata) = info->default_sink_name;
        },
        &defaultSink);
    ASSERT_NE(query, nullptr);
    EXPECT_TRUE(runUntil(io, [&] { return pa_operation_get_state(query) != PA_OPERATION_RUNNING; }));
    EXPECT_EQ(pa_operation_get_state(query), PA_OPERATION_DONE);
    pa_operation_unref(query);
    EXPECT_EQ(defaultSink, PulseAudioDaemon::kSpeakerSink);

    // 10 ms fragments of the speaker's monitor, where a tone plays.
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, 48000, 1};
    pa_stream* stream = pa_stream_new(context, "AsioPulseMainLoopTest", &sampleFormat, nullptr);
    ASSERT_NE(stream, nullptr);
    struct Recorded {
        std::size_t bytes = 0;
        int reads = 0;
    } recorded;
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* s, std::size_t, void* userdata) {
            auto* r = static_cast<Recorded*>(userdata);
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Reads until the buffer is empty, as one callback may cover several fragments. A hole
            // in the stream has a null data pointer but a size above 0, and it must be dropped as
            // well; an empty buffer has size 0 and must not be.
            while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
                r->bytes += bytes;
                pa_stream_drop(s);
            }
            ++r->reads;
        },
        &recorded);
    pa_buffer_attr attributes;
    // Setting every byte to 0xff turns each 32-bit field into the maximum value, which libpulse
    // takes as a request for the server's default. Only the fragment size is then chosen here: 480
    // frames of 4 bytes, or 1,920 bytes.
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = 480 * sizeof(float);
    const std::string monitor = std::string(PulseAudioDaemon::kSpeakerSink) + ".monitor";
    ASSERT_GE(pa_stream_connect_record(stream, monitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY), 0);
    // A second of audio arrives in many reads, and keeps up with real time.
    const auto recordStart = std::chrono::steady_clock::now();
    // A second of audio is about 100 fragments of 1,920 bytes. Asking for more than 20 reads
    // allows several to be merged into one callback, yet fails if the audio comes in a few large
    // blocks.
    EXPECT_TRUE(runUntil(io, [&] { return recorded.bytes >= 48000 * sizeof(float); }, 15s));
    EXPECT_GT(recorded.reads, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - recordStart, 8s);

    // The server dies: the stream and the context fail, nothing hangs.
    daemon.kill();
    EXPECT_TRUE(runUntil(io, [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }));
    // The io_context is not run again after the context has failed, so the stream must have failed
    // by then too.
    EXPECT_FALSE(PA_STREAM_IS_GOOD(pa_stream_get_state(stream)));
    // Both references are given up while the loop still exists, since libpulse frees its remaining
    // events through the loop's api.
    pa_stream_unref(stream);
    pa_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(Servers, AsioPulseMainLoopServerTest,
                         ::testing::ValuesIn(testing::allAudioServerKinds()), testing::audioServerTestName);

}  // namespace
}  // namespace kestova
