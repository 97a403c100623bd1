#include "platform/qt/DBusDesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "core/Log.h"

namespace kestova {

namespace {

// Expiry as the server chooses; a resident notification never expires.
constexpr int kServerDefaultTimeout = -1;
constexpr int kNeverExpires = 0;
// The last closings at quit wait this long for the server at most.
constexpr int kQuitCallTimeoutMs = 500;

}  // namespace

DBusDesktopNotifier::DBusDesktopNotifier(QDBusConnection connection, Identity identity, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), identity_(std::move(identity)) {
    const auto service = QString::fromLatin1(kService);
    const auto path = QString::fromLatin1(kPath);
    const auto interface = QString::fromLatin1(kInterface);
    // Matched on the service name, the bus delivers these signals only from
    // the name's owner: another client cannot press our buttons.
    connection_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                        SLOT(handleActionInvoked(uint, QString)));
    connection_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                        SLOT(handleNotificationClosed(uint, uint)));
}

DBusDesktopNotifier::~DBusDesktopNotifier() = default;

void DBusDesktopNotifier::post(const std::string& key, const DesktopNotification& notification) {
    auto& entry = entries_[key];
    if (entry.awaitingId) {
        entry.nextPost = notification;
        entry.closeWhenKnown = false;
        return;
    }
    send(key, notification);
}

void DBusDesktopNotifier::withdraw(const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    auto& entry = found->second;
    if (entry.awaitingId) {
        entry.nextPost.reset();
        entry.closeWhenKnown = true;
        return;
    }
    if (entry.id) close(*entry.id);
    entries_.erase(found);
}

void DBusDesktopNotifier::withdrawAllNow() {
    for (const auto& [key, entry] : entries_) {
        if (!entry.id) continue;
        auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                      QString::fromLatin1(kInterface),
                                                      QStringLiteral("CloseNotification"));
        message << static_cast<uint>(*entry.id);
        connection_.call(message, QDBus::Block, kQuitCallTimeoutMs);
    }
    entries_.clear();
}

std::optional<std::uint32_t> DBusDesktopNotifier::notificationId(const std::string& key) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second.id;
}

void DBusDesktopNotifier::send(const std::string& key, const DesktopNotification& notification) {
    auto& entry = entries_[key];
    QStringList actions;
    for (const auto& [actionKey, label] : notification.actions) {
        actions << QString::fromStdString(actionKey) << QString::fromStdString(label);
    }
    QVariantMap hints;
    if (notification.resident) hints.insert(QStringLiteral("resident"), true);
    if (!identity_.desktopEntry.isEmpty()) hints.insert(QStringLiteral("desktop-entry"), identity_.desktopEntry);
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                  QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    message << identity_.applicationName << static_cast<uint>(entry.id.value_or(0)) << identity_.iconName
            << QString::fromStdString(notification.summary) << QString::fromStdString(notification.body) << actions
            << hints << (notification.resident ? kNeverExpires : kServerDefaultTimeout);
    entry.awaitingId = true;
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key](QDBusPendingCallWatcher* finished) { handleNotifyReply(key, finished); });
}

void DBusDesktopNotifier::handleNotifyReply(const std::string& key, QDBusPendingCallWatcher* watcher) {
    watcher->deleteLater();
    QDBusPendingReply<uint> reply = *watcher;
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    auto& entry = found->second;
    entry.awaitingId = false;
    if (reply.isError()) {
        logFailure(reply.error().name() + QStringLiteral(": ") + reply.error().message());
        entry.id.reset();
    } else {
        entry.id = reply.value();
    }
    if (entry.closeWhenKnown) {
        if (entry.id) close(*entry.id);
        entries_.erase(found);
        return;
    }
    if (entry.nextPost) {
        const auto next = std::move(*entry.nextPost);
        entry.nextPost.reset();
        send(key, next);
    }
}

void DBusDesktopNotifier::close(std::uint32_t id) {
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                  QString::fromLatin1(kInterface), QStringLiteral("CloseNotification"));
    message << static_cast<uint>(id);
    connection_.send(message);
}

void DBusDesktopNotifier::handleActionInvoked(uint id, const QString& action) {
    for (const auto& [key, entry] : entries_) {
        if (entry.id != id) continue;
        // The key's own copy: the handler may post or withdraw.
        const std::string invokedKey = key;
        if (onActionInvoked) onActionInvoked(invokedKey, action.toStdString());
        return;
    }
}

void DBusDesktopNotifier::handleNotificationClosed(uint id, uint) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.id != id || it->second.awaitingId) continue;
        entries_.erase(it);
        return;
    }
}

void DBusDesktopNotifier::logFailure(const QString& message) {
    if (loggedFailure_) return;
    loggedFailure_ = true;
    logLine("MacCompanionMenuBarApp: desktop notification failed: " + message.toStdString());
}

}  // namespace kestova
