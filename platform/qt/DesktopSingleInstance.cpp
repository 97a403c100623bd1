#include "platform/qt/DesktopSingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Log.h"
#include "core/RepeatedLogSummary.h"
#include "platform/XdgPaths.h"

namespace kestova {

namespace {

constexpr int kForwardTimeoutMs = 5000;

// The token goes in under both keys, the first known to Wayland and the second to X11 startup
// notification. An empty token yields an empty map rather than keys with empty values.
QVariantMap platformData(const QString& activationToken) {
    QVariantMap data;
    if (!activationToken.isEmpty()) {
        data.insert(QStringLiteral("activation-token"), activationToken);
        data.insert(QStringLiteral("desktop-startup-id"), activationToken);
    }
    return data;
}

// Inverse of platformData(). The first non-empty value in list order wins, so an empty
// "activation-token" beside a "desktop-startup-id" of "x" gives "x"; the result is empty when
// neither helps. The map comes from another process, hence the type check before the conversion.
QString activationToken(const QVariantMap& platformData) {
    for (const auto* key : {"activation-token", "desktop-startup-id"}) {
        auto value = platformData.value(QString::fromLatin1(key));
        if (value.canConvert<QString>() && !value.toString().isEmpty()) return value.toString();
    }
    return {};
}

}  // namespace

DesktopSingleInstance::DesktopSingleInstance(QString applicationId, QDBusConnection connection, QObject* parent)
    : QObject(parent), applicationId_(std::move(applicationId)), connection_(connection) {}

DesktopSingleInstance::~DesktopSingleInstance() {
    // Set only after the name was won, so a secondary leaves the bus alone here.
    if (service_) {
        connection_.unregisterObject(objectPath(applicationId_));
        connection_.unregisterService(applicationId_);
    }
    // Closing the descriptor releases the flock. The file stays on disk, which does no harm: the
    // lock counts, not the file's existence.
    if (lockFile_ >= 0) close(lockFile_);
}

QString DesktopSingleInstance::objectPath(const QString& applicationId) {
    QString path = QStringLiteral("/") + applicationId;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    // D-Bus path elements allow letters, digits and underscores but no hyphen, so "app.demo-1"
    // becomes "/app/demo_1". Both sides derive the path here and must agree on it.
    path.replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

DesktopSingleInstance::Role DesktopSingleInstance::claim() {
    if (!connection_.isConnected()) {
        logLine("MacCompanionMenuBarApp: no session bus; a lock file guards the single instance");
        return claimLockFile();
    }
    // Export the object first, so a second launch that sees the name can call it at once.
    auto* service = new ApplicationActivationService(this);
    if (!connection_.registerObject(objectPath(applicationId_), service, QDBusConnection::ExportAllSlots)) {
        delete service;
        return Role::secondary;
    }
    // Without queueing, a taken name is reported at once instead of being handed over later, when
    // this process has already acted as a secondary. Refusing replacement keeps a later launch
    // from taking the name away.
    auto reply = connection_.interface()->registerService(applicationId_, QDBusConnectionInterface::DontQueueService,
                                                          QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        service_ = service;
        return Role::primary;
    }
    connection_.unregisterObject(objectPath(applicationId_));
    delete service;
    // A valid reply at this point means that the name is taken, the ordinary second launch, and
    // needs no log line.
    if (!reply.isValid()) {
        logLine("MacCompanionMenuBarApp: could not claim the bus name " + applicationId_.toStdString() + ": " +
                reply.error().message().toStdString());
    }
    return Role::secondary;
}

DesktopSingleInstance::Role DesktopSingleInstance::claimLockFile() {
    // Without a lock there is no way to tell; run rather than refuse, so
    // nobody else can keep the companion from starting.
    const auto directory = XdgPaths::runtimeDirectory();
    if (!directory) {
        logLine("MacCompanionMenuBarApp: running without a lock file: " + directory.error());
        return Role::primary;
    }
    const auto path = *directory / (applicationId_.toStdString() + ".lock");
    // Never through a link: a lock file is always a plain file of ours.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // The mode applies only when the file is created. Close-on-exec matters because a child
    // program that inherited the descriptor would keep the lock held after this process ends.
    lockFile_ = open(path.c_str(), flags, 0600);
    // ELOOP is how O_NOFOLLOW reports a link. unlink() removes the link and leaves its target
    // alone; the open is retried once, and a second failure falls through to the check below.
    if (lockFile_ < 0 && errno == ELOOP && unlink(path.c_str()) == 0) {
        logLine("MacCompanionMenuBarApp: replaced a symbolic link at " + path.string());
        lockFile_ = open(path.c_str(), flags, 0600);
    }
    if (lockFile_ < 0) {
        logLine("MacCompanionMenuBarApp: cannot open " + path.string() + ": " + std::strerror(errno));
        return Role::primary;
    }
    struct stat status {};
    // Checks the open descriptor rather than the path, so the file examined is the very one that
    // gets locked, even if the name is changed meanwhile.
    if (fstat(lockFile_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        logLine("MacCompanionMenuBarApp: running without a lock file: " + path.string() + " is not a file of ours");
        close(lockFile_);
        lockFile_ = -1;
        return Role::primary;
    }
    // On success the descriptor must stay open for the object's whole life, since it carries the
    // lock.
    if (flock(lockFile_, LOCK_EX | LOCK_NB) == 0) return Role::primary;
    close(lockFile_);
    lockFile_ = -1;
    // No bus to carry a reopen request: say so, the caller cannot.
    logLine("MacCompanionMenuBarApp: Kestova is already running (it holds " + path.string() +
            "); without a session bus it cannot be asked to reopen");
    return Role::secondary;
}

bool DesktopSingleInstance::forwardActivate(const QString& activationToken) {
    if (!connection_.isConnected()) return false;
    auto message = QDBusMessage::createMethodCall(applicationId_, objectPath(applicationId_),
                                                  QStringLiteral("org.freedesktop.Application"),
                                                  QStringLiteral("Activate"));
    message << platformData(activationToken);
    // Blocks the calling thread until the primary answers or the timeout passes; an error reply or
    // a timeout gives false.
    return connection_.call(message, QDBus::Block, kForwardTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

void DesktopSingleInstance::summariseUnknownActions(std::shared_ptr<TaskQueue> mainQueue, std::chrono::seconds window) {
    unknownActionLog_ = RepeatedLogSummary::create(
        std::move(mainQueue), window, kUnknownActionsLoggedInFullPerWindow,
        [seconds = std::to_string(window.count())](const std::string&, std::size_t omitted) {
            return "MacCompanionMenuBarApp: " + std::to_string(omitted) + " more unknown desktop actions ignored in the last " +
                   seconds + " s";
        });
}

void DesktopSingleInstance::handleAction(const QString& action, const QString& activationToken) {
    if (onActivateAction && onActivateAction(action, activationToken)) return;
    // The caller's text stays out of the log: one key for every unknown action.
    if (unknownActionLog_ && !unknownActionLog_->admit("unknown")) return;
    logLine("MacCompanionMenuBarApp: ignored an unknown desktop action");
}

bool DesktopSingleInstance::forwardAction(const QString& action, const QString& activationToken) {
    if (!connection_.isConnected()) return false;
    auto message = QDBusMessage::createMethodCall(applicationId_, objectPath(applicationId_),
                                                  QStringLiteral("org.freedesktop.Application"),
                                                  QStringLiteral("ActivateAction"));
    // The order must match the slot's signature: name, parameter list, platform data. The list is
    // empty, as actions here take no parameter.
    message << action << QVariantList() << platformData(activationToken);
    return connection_.call(message, QDBus::Block, kForwardTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

// Being a child of the owner, the service is deleted with it, so owner_ stays valid.
ApplicationActivationService::ApplicationActivationService(DesktopSingleInstance* owner)
    : QObject(owner), owner_(owner) {}

void ApplicationActivationService::Activate(const QVariantMap& platformData) {
    if (owner_->onActivate) owner_->onActivate(activationToken(platformData));
}

void ApplicationActivationService::Open(const QStringList&, const QVariantMap& platformData) {
    // The companion opens no documents; opening it is a reopen.
    Activate(platformData);
}

void ApplicationActivationService::ActivateAction(const QString& actionName, const QVariantList&,
                                                  const QVariantMap& platformData) {
    owner_->handleAction(actionName, activationToken(platformData));
}

}  // namespace kestova
