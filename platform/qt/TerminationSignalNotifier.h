#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kestova {

// Turns SIGINT, SIGTERM and SIGHUP into a call on the Qt event loop (a self-pipe
// read by a QSocketNotifier), so that a signal quits the same way the
// menu's Quit does. One per process.
//
// Thread contract: create and destroy on the main thread; onSignal runs
// there. The signal handlers are put back on destruction.
class TerminationSignalNotifier final : public QObject {
public:
    TerminationSignalNotifier();
    ~TerminationSignalNotifier() override;

    std::function<void(int signal)> onSignal;

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kestova
