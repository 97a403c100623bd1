#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <vector>

namespace kestova::testing {

// A notification server of the test's own (org.freedesktop.Notifications)
// that records what it is asked and can press a button or dismiss a
// notification as a user would.
class StandInNotificationServer final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notified {
        QString applicationName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint id = 0;
    };

    // Serves on connection: registers the object and takes the name.
    bool serveOn(QDBusConnection connection);

    std::vector<Notified> notified;
    std::vector<uint> closed;

    void invokeAction(uint id, const QString& action) { Q_EMIT ActionInvoked(id, action); }
    // Dismissed by the user (reason 2).
    void dismiss(uint id) { Q_EMIT NotificationClosed(id, 2); }

public Q_SLOTS:
    uint Notify(const QString& applicationName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    uint nextId_ = 1;
};

}  // namespace kestova::testing
