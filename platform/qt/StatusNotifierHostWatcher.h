#pragma once

#include <QObject>
#include <functional>

#include <QDBusConnection>

class QDBusServiceWatcher;

namespace kestova {

// Watches the session bus for a tray: a StatusNotifierWatcher service
// (org.kde.StatusNotifierWatcher) that reports a registered host, which is
// what Qt's tray icon needs to show up. Panels that start after the
// companion, or restart, are seen through the bus's name-owner changes and
// the watcher's StatusNotifierHostRegistered signal.
//
// Thread contract: main thread only; onAvailabilityChanged runs there, once
// for the bus's first answer (so "no tray" is known too) and then only when
// the availability actually changes.
class StatusNotifierHostWatcher final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

    explicit StatusNotifierHostWatcher(QDBusConnection connection, QObject* parent = nullptr);

    bool isAvailable() const { return available_; }
    // Whether the bus has answered since construction.
    bool hasAnswered() const { return answered_; }
    std::function<void(bool available)> onAvailabilityChanged;

    // Asks the bus now; the answer arrives through onAvailabilityChanged.
    void refresh();

private Q_SLOTS:
    void hostRegistered();
    void serviceUnregistered();

private:
    void setAvailable(bool available);

    QDBusConnection connection_;
    QDBusServiceWatcher* serviceWatcher_;
    bool available_ = false;
    bool answered_ = false;
};

}  // namespace kestova
