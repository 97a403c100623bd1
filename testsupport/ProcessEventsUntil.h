#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace kestova::testing {

// Runs the Qt event loop until the predicate holds or the limit passes; the
// predicate's last answer.
inline bool processEventsUntil(const std::function<bool()>& predicate, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!predicate() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return predicate();
}

}  // namespace kestova::testing
