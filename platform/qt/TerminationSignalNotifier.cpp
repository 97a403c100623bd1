/*
 * A signal handler writes the signal's number as one byte into a non-blocking pipe; a
 * QSocketNotifier on the read end drains it from the event loop and hands each byte to onSignal,
 * where ordinary code may run.
 */
#include "platform/qt/TerminationSignalNotifier.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kestova {

namespace {

int signalPipe[2] = {-1, -1};

// A closed terminal or a session manager's hang-up ends the app as a quit
// does, so that a raised microphone volume goes back.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

void writeSignal(int signal) {
    // write() can change errno, which the interrupted code may be about to read, so it is put
    // back.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto written = write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignalNotifier::TerminationSignalNotifier() {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (read(signalPipe[0], &byte, 1) == 1) {
            if (onSignal) onSignal(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kTerminationSignals) sigaction(signal, &action, nullptr);
}

TerminationSignalNotifier::~TerminationSignalNotifier() {
    // The handlers go first, so that none writes to a pipe end closed below.
    for (const int signal : kTerminationSignals) std::signal(signal, SIG_DFL);
    delete notifier_;
    for (int& end : signalPipe) {
        if (end >= 0) close(end);
        end = -1;
    }
}

}  // namespace kestova
