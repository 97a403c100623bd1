#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/DesktopNotifying.h"

class QDBusPendingCallWatcher;

namespace kestova {

// DesktopNotifying over org.freedesktop.Notifications on the session bus.
// Notify answers with the server's id later, so each key keeps its state: a
// post while the answer is awaited waits for it and then replaces that
// notification, and a withdrawal meanwhile closes it as soon as its id is
// known. A notification the server closed by itself (expired, dismissed) is
// forgotten. The server's first failure is logged; later ones are not.
//
// Thread contract: main thread only (the bus's replies and signals arrive
// there).
class DBusDesktopNotifier final : public QObject, public DesktopNotifying {
    Q_OBJECT

public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    struct Identity {
        // The notifications' application name.
        QString applicationName = QStringLiteral("Kestova");
        // Icon name (or path) and the desktop entry they belong to.
        QString iconName;
        QString desktopEntry;
    };

    DBusDesktopNotifier(QDBusConnection connection, Identity identity, QObject* parent = nullptr);
    ~DBusDesktopNotifier() override;

    void post(const std::string& key, const DesktopNotification& notification) override;
    void withdraw(const std::string& key) override;
    void withdrawAllNow() override;

    // The server's id shown under key, once known.
    std::optional<std::uint32_t> notificationId(const std::string& key) const;

private Q_SLOTS:
    void handleActionInvoked(uint id, const QString& action);
    void handleNotificationClosed(uint id, uint reason);

private:
    struct Entry {
        std::optional<std::uint32_t> id;
        bool awaitingId = false;
        // What to do once the awaited id arrives.
        std::optional<DesktopNotification> nextPost;
        bool closeWhenKnown = false;
    };

    void send(const std::string& key, const DesktopNotification& notification);
    void handleNotifyReply(const std::string& key, QDBusPendingCallWatcher* watcher);
    void close(std::uint32_t id);
    void logFailure(const QString& message);

    QDBusConnection connection_;
    Identity identity_;
    std::map<std::string, Entry> entries_;
    bool loggedFailure_ = false;
};

}  // namespace kestova
