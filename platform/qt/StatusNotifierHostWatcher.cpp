/*
 * Keeps track of whether a tray host is present by merging three sources into setAvailable(): the
 * watcher service coming or going, its host signal, and the property read by refresh(). The
 * constructor only subscribes, so a watcher that is already running is noticed once the caller
 * invokes refresh().
 */
#include "platform/qt/StatusNotifierHostWatcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace kestova {

namespace {
constexpr int kPropertyTimeoutMs = 3000;
}

StatusNotifierHostWatcher::StatusNotifierHostWatcher(QDBusConnection connection, QObject* parent)
    : QObject(parent),
      connection_(connection),
      serviceWatcher_(new QDBusServiceWatcher(QString::fromLatin1(kWatcherService), connection_,
                                              QDBusServiceWatcher::WatchForRegistration |
                                                  QDBusServiceWatcher::WatchForUnregistration,
                                              this)) {
    // A watcher that has just started may have no host yet, so its property is asked for instead
    // of assuming a tray.
    connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { refresh(); });
    connect(serviceWatcher_, &QDBusServiceWatcher::serviceUnregistered, this,
            &StatusNotifierHostWatcher::serviceUnregistered);
    // A host that registers with an already running watcher.
    connection_.connect(QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
                        QString::fromLatin1(kWatcherService), QStringLiteral("StatusNotifierHostRegistered"), this,
                        SLOT(hostRegistered()));
}

void StatusNotifierHostWatcher::refresh() {
    // Without a bus nothing is reported, and hasAnswered() keeps its value.
    if (!connection_.isConnected()) return;
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kWatcherService),
                                                  QString::fromLatin1(kWatcherPath),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
    message << QString::fromLatin1(kWatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    // Asynchronous, so a slow watcher does not block the event loop. The call object is a child of
    // this one and frees itself once finished.
    auto* call = new QDBusPendingCallWatcher(connection_.asyncCall(message, kPropertyTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *finished;
        // No watcher (or one that does not answer) means no tray.
        setAvailable(!reply.isError() && reply.value().variant().toBool());
    });
}

void StatusNotifierHostWatcher::hostRegistered() {
    setAvailable(true);
}

void StatusNotifierHostWatcher::serviceUnregistered() {
    setAvailable(false);
}

void StatusNotifierHostWatcher::setAvailable(bool available) {
    // A first answer of false passes although available_ already is false, because answered_ is
    // not yet set; a second false stops here.
    if (answered_ && available == available_) return;
    answered_ = true;
    available_ = available;
    if (onAvailabilityChanged) onAvailabilityChanged(available);
}

}  // namespace kestova
