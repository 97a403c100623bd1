/*
 * Keeps a tray icon and its menu in step with the permission, recording and microphone state.
 * install() loads the icons and builds the menu; the tray icon is made once the menu exists and a
 * tray has been reported, in whichever order these happen. update() and showMicrophoneWarning()
 * each store their part of the state, work out the appearance from all of it and call apply().
 * Both do nothing before install(), so state sent earlier is not kept.
 */
#include "menubar/StatusBarController.h"

#include <QAction>
#include <QPen>
#include <algorithm>
#include <QMenu>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QCursor>
#include <QSystemTrayIcon>

#include "core/Log.h"

namespace kestova {

namespace {

// Drawn icons get a pixmap at each of these sizes, so the tray can pick a close match instead of
// scaling one.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// The first of Resources/<name>.svg and .png that loads as an image.
QIcon loadResourceIcon(const std::filesystem::path& directory, const char* name) {
    for (const char* extension : {".svg", ".png"}) {
        const auto path = directory / (std::string(name) + extension);
        std::error_code error;
        // The error_code form reports a missing or unreadable path as false instead of throwing.
        if (!std::filesystem::is_regular_file(path, error)) continue;
        QIcon icon(QString::fromStdString(path.string()));
        // A QIcon made from a path is not null even when the file cannot be decoded, so a pixmap
        // is rendered to find out. If that fails, the next extension is tried.
        if (!icon.pixmap(22, 22).isNull()) return icon;
    }
    return {};
}

// Stand-in when the bundle has no icon: a waveform of vertical bars.
QIcon waveformIcon() {
    QIcon icon;
    for (int size : kIconSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xE6, 0xE6, 0xE6));
        const double heights[] = {0.3, 0.6, 0.9, 0.5, 0.75, 0.35};
        const double barWidth = size / 10.0;
        for (int i = 0; i < 6; ++i) {
            const double height = heights[i] * size * 0.8;
            // Positions scale with the size. At 16 px, bars are 1.6 wide and 2.24 apart from 2.4
            // on, so the sixth ends at 15.2, inside the pixmap. The tallest is 11.52 high and,
            // like the others, centered vertically.
            painter.drawRoundedRect(QRectF(size * 0.15 + i * barWidth * 1.4, (size - height) / 2, barWidth, height),
                                    barWidth / 2, barWidth / 2);
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The permissions-missing look: the icon in greys drawn toward the tint
// (so its shape stays readable) and partly transparent.
QIcon dimmedIcon(const QIcon& base) {
    QIcon icon;
    const double tint = StatusBarAppearance::kDimmedTintWhite;
    for (int size : kIconSizes) {
        // ARGB32 stores color and alpha independently, unlike the premultiplied format, so the
        // loop can set grey and opacity separately and treat each pixel as one QRgb.
        QImage image = base.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = line[x];
                const double luminance = qGray(pixel) / 255.0;
                // Averaging with the tint narrows the range: black becomes 79 and white 207, so
                // light and dark parts stay distinct. An opaque pixel's alpha drops from 255 to
                // 166.
                const int grey = qRound((luminance + tint) / 2 * 255);
                line[x] = qRgba(grey, grey, grey, qRound(qAlpha(pixel) * StatusBarAppearance::kDimmedOpacity));
            }
        }
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// The warning look: the icon with an amber disc and a dark exclamation mark
// in its lower right quarter, so it reads at 16 px and without color.
QIcon warningIcon(const QIcon& base) {
    QIcon icon;
    for (int size : kIconSizes) {
        QPixmap pixmap = base.pixmap(size, size);
        if (pixmap.isNull()) continue;
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const double diameter = size * 0.56;
        // At 16 px the disc is 8.96 across and runs from 7.04 to 16 in both directions.
        const QRectF disc(size - diameter, size - diameter, diameter, diameter);
        // The outline is 1 px wide up to size 22 and then grows with the icon, to about 2.9 at 64.
        painter.setPen(QPen(QColor(0x24, 0x24, 0x30), std::max(1.0, size / 22.0)));
        painter.setBrush(QColor::fromRgbF(0.98f, 0.75f, 0.12f));
        painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x24, 0x24, 0x30));
        const double barWidth = diameter * 0.16;
        const QPointF center = disc.center();
        // The stroke covers 18 to 60 percent of the disc's height, and the dot below is centered
        // at 76 percent, which leaves a gap between them.
        painter.drawRoundedRect(QRectF(center.x() - barWidth / 2, disc.top() + diameter * 0.18, barWidth, diameter * 0.42),
                                barWidth / 2, barWidth / 2);
        painter.drawEllipse(QPointF(center.x(), disc.top() + diameter * 0.76), barWidth * 0.6, barWidth * 0.6);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

StatusBarController::StatusBarController(std::filesystem::path resourcesDirectory, Handlers handlers, QObject* parent)
    : QObject(parent), resourcesDirectory_(std::move(resourcesDirectory)), handlers_(std::move(handlers)) {}

// As a child object, the icon would otherwise be deleted by the QObject base, after the members
// and so after menu_ is gone.
StatusBarController::~StatusBarController() {
    // The icon refers to the menu: remove it first.
    delete trayIcon_;
    trayIcon_ = nullptr;
}

void StatusBarController::install() {
    // menu_ also marks that installation has happened, so a second call changes nothing.
    if (menu_) return;
    idleIcon_ = loadResourceIcon(resourcesDirectory_, "StatusBarIcon");
    if (idleIcon_.isNull()) idleIcon_ = waveformIcon();
    recordingIcon_ = loadResourceIcon(resourcesDirectory_, "StatusBarIconRecording");
    hasRecordingIcon_ = !recordingIcon_.isNull();
    // currentIcon() can then return recordingIcon_ without checking it, while hasRecordingIcon_
    // still tells forState that there is no separate icon.
    if (!hasRecordingIcon_) recordingIcon_ = idleIcon_;

    menu_ = std::make_unique<QMenu>();
    menu_->addAction(QStringLiteral("About Kestova"), this, &StatusBarController::aboutTapped);
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Permissions..."), this, &StatusBarController::settingsPermissionsTapped);
    menu_->addAction(QStringLiteral("Open App"), this, &StatusBarController::openWebAppTapped);
    menu_->addAction(QStringLiteral("Check for Updates"), this, &StatusBarController::checkForUpdatesTapped);
    menu_->addSeparator();
    auto* quit = menu_->addAction(QStringLiteral("Quit Kestova"), this, &StatusBarController::quitTapped);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    appearance_ = StatusBarAppearance{};
    // The tray's availability may have been reported before this call. If nothing has been
    // reported yet, neither branch runs and setTrayAvailable() finishes the job later.
    if (trayAvailable_) {
        createTrayIcon();
    } else if (trayKnown_) {
        logNoTray();
    }
}

void StatusBarController::logNoTray() {
    // Both install() and repeated setTrayAvailable(false) calls can get here, but the line is
    // logged once per controller.
    if (loggedNoTray_) return;
    loggedNoTray_ = true;
    logLine("MacCompanionMenuBarApp: no system tray available (no StatusNotifierWatcher with a host on the "
            "session bus); the status window stands in for it");
}

void StatusBarController::update(bool permissionsReady, bool isRecording) {
    if (!menu_) return;
    permissionsReady_ = permissionsReady;
    isRecording_ = isRecording;
    appearance_ = StatusBarAppearance::forState(permissionsReady_, isRecording_, hasRecordingIcon_, microphoneWarning_);
    apply();
}

void StatusBarController::showMicrophoneWarning(MicrophoneWarning warning) {
    if (!menu_) return;
    // Stays in effect through later update() calls until another warning, or none, replaces it.
    microphoneWarning_ = warning;
    appearance_ = StatusBarAppearance::forState(permissionsReady_, isRecording_, hasRecordingIcon_, microphoneWarning_);
    apply();
}

void StatusBarController::setTrayAvailable(bool available) {
    trayAvailable_ = available;
    trayKnown_ = true;
    // Before install() only the flags are stored. An icon that already exists is kept even when
    // the tray is reported gone, so a returning tray does not create a second one.
    if (!menu_ || trayIcon_) return;
    if (available) {
        createTrayIcon();
    } else {
        logNoTray();
    }
}

void StatusBarController::createTrayIcon() {
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setContextMenu(menu_.get());
    // A left click opens the same menu at the pointer, as a right click does.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
    });
    // Runs before show(), so the item first appears with its icon and tooltip, including any state
    // set while there was no tray.
    apply();
    trayIcon_->show();
    logLine("MacCompanionMenuBarApp: system tray available; showing the status item");
}

QIcon StatusBarController::currentIcon() const {
    if (appearance_.dimmed) {
        // Built on first use and then kept, which works because install() sets the base icons only
        // once. The idle icon is enough here, as forState never dims the recording one.
        if (!dimmedIcon_) dimmedIcon_ = dimmedIcon(idleIcon_);
        return *dimmedIcon_;
    }
    const bool recording = appearance_.icon == StatusBarAppearance::Icon::recording;
    if (appearance_.warningBadge) {
        // Each base icon has its own cached badge version, so starting or stopping a recording
        // does not redraw it.
        auto& badged = recording ? recordingWarningIcon_ : idleWarningIcon_;
        if (!badged) badged = warningIcon(recording ? recordingIcon_ : idleIcon_);
        return *badged;
    }
    return recording ? recordingIcon_ : idleIcon_;
}

void StatusBarController::apply() {
    // Without a tray icon the appearance just stays in appearance_, and createTrayIcon() applies
    // it later.
    if (!trayIcon_) return;
    trayIcon_->setIcon(currentIcon());
    trayIcon_->setToolTip(QString::fromStdString(appearance_.toolTip));
}

void StatusBarController::aboutTapped() {
    // Handlers are optional; a menu entry whose handler is empty does nothing.
    if (handlers_.showAbout) handlers_.showAbout();
}

void StatusBarController::settingsPermissionsTapped() {
    // This callback is a member of its own and not part of the handlers_ given to the constructor.
    if (onSettingsPermissionsTapped) onSettingsPermissionsTapped();
}

void StatusBarController::openWebAppTapped() {
    if (handlers_.openWebApp) handlers_.openWebApp();
}

void StatusBarController::checkForUpdatesTapped() {
    if (handlers_.checkForUpdates) handlers_.checkForUpdates();
}

void StatusBarController::quitTapped() {
    if (handlers_.quit) handlers_.quit();
}

}  // namespace kestova
