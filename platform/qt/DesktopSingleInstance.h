#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <string>

#include <QDBusConnection>

namespace kestova {

// One companion per user session: the first instance owns the session bus
// name <applicationId> and serves org.freedesktop.Application on
// /<applicationId with dots as slashes>; a second launch finds the name
// taken, forwards its request (Activate, or ActivateAction for a desktop
// action) to the first and ends. Without a session bus a lock file in
// $XDG_RUNTIME_DIR (else a private directory of ours, see
// XdgPaths::runtimeDirectory) keeps a second runtime from starting; the
// second says why it ends, as it cannot reach the first. A link planted at
// the lock file's name is replaced, never followed; without a private
// directory the companion runs unlocked rather than let others stop it.
//
// Thread contract: main thread only; onActivate and onActivateAction run
// there, from the Qt event loop.
class DesktopSingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Role { primary, secondary };

    DesktopSingleInstance(QString applicationId, QDBusConnection connection, QObject* parent = nullptr);
    ~DesktopSingleInstance() override;

    // Takes the name (or the lock). Call once.
    Role claim();

    // For a secondary instance: hands the request to the primary one. The
    // activation token (XDG_ACTIVATION_TOKEN) lets the primary raise its
    // windows. False when the primary could not be reached.
    bool forwardActivate(const QString& activationToken);
    bool forwardAction(const QString& action, const QString& activationToken);

    // The primary's reopen (Activate) and desktop actions (ActivateAction).
    std::function<void(const QString& activationToken)> onActivate;
    std::function<void(const QString& action, const QString& activationToken)> onActivateAction;

    static QString objectPath(const QString& applicationId);

private:
    Role claimLockFile();

    QString applicationId_;
    QDBusConnection connection_;
    QObject* service_ = nullptr;
    int lockFile_ = -1;
};

// The object exported on the bus: org.freedesktop.Application, as desktops
// and launchers call it.
class ApplicationActivationService final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationActivationService(DesktopSingleInstance* owner);

public Q_SLOTS:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

private:
    DesktopSingleInstance* owner_;
};

}  // namespace kestova
