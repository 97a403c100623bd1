/*
 * Plays the desktop's notification service on a test's bus, logging each Notify and
 * CloseNotification call in public vectors that the test reads.
 */
#include "platform/qt/tests/StandInNotificationServer.h"

namespace kestova::testing {

bool StandInNotificationServer::serveOn(QDBusConnection connection) {
    // The object goes up before the name, so whoever sees the name can already call it; if the
    // object fails, the name isn't requested.
    return connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
           connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint StandInNotificationServer::Notify(const QString& applicationName, uint replacesId, const QString& icon,
                                       const QString& summary, const QString& body, const QStringList& actions,
                                       const QVariantMap& hints, int expireTimeout) {
    // Replacing keeps the id: calls with replacesId 0, 1, 0 return 1, 1, 2.
    const uint id = replacesId != 0 ? replacesId : nextId_++;
    notified.push_back({applicationName, replacesId, icon, summary, body, actions, hints, expireTimeout, id});
    return id;
}

void StandInNotificationServer::CloseNotification(uint id) {
    closed.push_back(id);
    // Reason 3 means closed by this call, unlike dismiss's 2.
    Q_EMIT NotificationClosed(id, 3);
}

QStringList StandInNotificationServer::GetCapabilities() {
    return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("persistence")};
}

}  // namespace kestova::testing
