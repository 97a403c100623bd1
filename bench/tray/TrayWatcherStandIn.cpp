// A desktop panel's tray side on the session bus: the StatusNotifierWatcher
// with a host registered, which is what Qt needs before it shows a tray icon
// over D-Bus. Prints "item <service>" for each item that registers.
//   tray_watcher_stand_in    (on $DBUS_SESSION_BUS_ADDRESS)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <cstdio>

// Answers tray items on the session bus as a watcher that reports a registered host, and keeps the
// names of registered items in memory. main exports the object, claims the bus name, prints
// "watching" and enters the event loop, which then delivers the incoming D-Bus calls to the slots.
// Each item registration is stored, printed and announced by signal, in that order.
class StandInStatusNotifierWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    bool isHostRegistered() const { return true; }
    QStringList registeredItems() const { return items_; }
    int protocolVersion() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) {
        // An item may register with an object path instead of a bus name. The caller's unique name
        // then goes in front, so "/StatusNotifierItem" from ":1.42" becomes
        // ":1.42/StatusNotifierItem". message() is meaningful only while a D-Bus call is being
        // handled.
        const QString item = service.startsWith(QLatin1Char('/')) ? message().service() + service : service;
        items_.append(item);
        std::printf("item %s\n", qPrintable(item));
        // Output to a pipe is block buffered, so a reader would not see the line in time without
        // the flush.
        std::fflush(stdout);
        Q_EMIT StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) { Q_EMIT StatusNotifierHostRegistered(); }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    StandInStatusNotifierWatcher watcher;
    auto bus = QDBusConnection::sessionBus();
    // The object is exported before the name is claimed, so a client that sees the name appear can
    // already call it.
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "tray_watcher_stand_in: cannot register on the session bus\n");
        return 1;
    }
    std::printf("watching\n");
    std::fflush(stdout);
    return app.exec();
}

#include "TrayWatcherStandIn.moc"
