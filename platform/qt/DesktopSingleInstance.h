#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <string>

#include <QDBusConnection>
#include <chrono>
#include <memory>

#include "core/TaskQueue.h"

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
// Any client of the session bus may call the primary: an action that
// onActivateAction does not know is logged without its text, and a flood of
// them as a few lines and then one summary per window.
//
// Thread contract: main thread only; onActivate and onActivateAction run
// there, from the Qt event loop. The log queue, when given, is the main
// thread's.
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

    // The primary's reopen (Activate) and desktop actions (ActivateAction);
    // onActivateAction answers false for an action it does not know.
    std::function<void(const QString& activationToken)> onActivate;
    std::function<bool(const QString& action, const QString& activationToken)> onActivateAction;

    // Unknown actions: the first few of each window are logged, the rest
    // counted into one summary line when the window ends. Until this is
    // called each one is logged.
    static constexpr std::size_t kUnknownActionsLoggedInFullPerWindow = 5;
    void summariseUnknownActions(std::shared_ptr<TaskQueue> mainQueue,
                                 std::chrono::seconds window = std::chrono::seconds(10));
    // Called by the exported service for each ActivateAction.
    void handleAction(const QString& action, const QString& activationToken);

    static QString objectPath(const QString& applicationId);

private:
    Role claimLockFile();

    QString applicationId_;
    QDBusConnection connection_;
    QObject* service_ = nullptr;
    int lockFile_ = -1;
    std::shared_ptr<class RepeatedLogSummary> unknownActionLog_;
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
