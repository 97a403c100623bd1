// Two data races planted on purpose, for the ThreadSanitizer run to prove
// that its suppressions still let it see our own code under a library's
// frames. Never part of the product; built by the thread-sanitizer preset only.
//
//   tsan_planted_races qt-event-loop   a QTimer handler on a QCoreApplication's
//                                      event loop and a worker thread write
//                                      one unguarded int
//   tsan_planted_races pulse-stream    a libpulse record stream's read callback
//                                      and the main thread write one unguarded
//                                      int (needs an audio server: PULSE_SERVER)
//
// Each mode exits 0 when it ran to the end (the race went unreported) and 2
// when it could not set the race up; ThreadSanitizer ends it earlier with its
// own exit code when it reports the race.
#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

// The unguarded ints the races are on; outside the anonymous namespace, so
// the compiler keeps every store.
int plantedQtValue = 0;
int plantedPulseValue = 0;

namespace {

constexpr auto kSetUpLimit = std::chrono::seconds(20);

// Relaxed on purpose: these tell one side that the other has written, and
// must not order the two writes for ThreadSanitizer.
std::atomic<bool> workerWrote{false};
std::atomic<bool> streamRead{false};
std::atomic<bool> stopLoop{false};

[[gnu::noinline]] void plantedWorkerWrite() {
    plantedQtValue = 1;
    workerWrote.store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] void plantedTimerHandler() { plantedQtValue = 2; }

int qtEventLoopRace(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::thread worker(plantedWorkerWrite);
    const auto deadline = std::chrono::steady_clock::now() + kSetUpLimit;
    int result = 0;
    // The handler runs on the event loop once the worker has written.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &application, [&] {
        if (workerWrote.load(std::memory_order_relaxed)) {
            plantedTimerHandler();
            application.quit();
        } else if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the worker never wrote\n");
            result = 2;
            application.quit();
        }
    });
    poll.start(1);
    application.exec();
    worker.join();
    std::printf("value %d\n", plantedQtValue);
    return result;
}

[[gnu::noinline]] void plantedStreamRead(pa_stream* stream, std::size_t, void*) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        plantedPulseValue += static_cast<int>(bytes);
        pa_stream_drop(stream);
    }
    streamRead.store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] void plantedMainWrite() { plantedPulseValue = -1; }

void onContextState(pa_context* context, void*) {
    if (pa_context_get_state(context) != PA_CONTEXT_READY) return;
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, 48000, 2};
    pa_stream* stream = pa_stream_new(context, "planted race", &sampleFormat, nullptr);
    if (!stream) return;
    pa_stream_set_read_callback(stream, plantedStreamRead, nullptr);
    pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_NOFLAGS);
    pa_stream_unref(stream);  // the context keeps it while connected
}

// A plain pa_mainloop on a thread of its own, not the product's audio
// platform: the race stays the same whichever loop the product runs libpulse on.
int pulseStreamRace() {
    pa_mainloop* mainloop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(mainloop), "planted race");
    pa_context_set_state_callback(context, onContextState, nullptr);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "cannot connect: %s\n", pa_strerror(pa_context_errno(context)));
        return 2;
    }
    std::thread loop([mainloop] {
        while (!stopLoop.load()) pa_mainloop_iterate(mainloop, 1, nullptr);
    });
    const auto deadline = std::chrono::steady_clock::now() + kSetUpLimit;
    while (!streamRead.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool read = streamRead.load(std::memory_order_relaxed);
    if (read) plantedMainWrite();
    stopLoop.store(true);
    pa_mainloop_wakeup(mainloop);
    loop.join();
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(mainloop);
    if (!read) {
        std::fprintf(stderr, "the stream never delivered audio\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "qt-event-loop") return qtEventLoopRace(argc, argv);
    if (mode == "pulse-stream") return pulseStreamRace();
    std::fprintf(stderr, "usage: tsan_planted_races qt-event-loop|pulse-stream\n");
    return 2;
}
