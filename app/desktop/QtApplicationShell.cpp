#include "app/desktop/QtApplicationShell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace kestova {

void QtApplicationShell::activate() {
    // The companion has no main window: raise whichever of its windows is shown.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->isWindow()) {
            window->raise();
            window->activateWindow();
            return;
        }
    }
}

void QtApplicationShell::terminate() {
    if (terminating_) return;
    terminating_ = true;
    // From the event loop, so a menu action that asked has returned first.
    QTimer::singleShot(0, this, [this] {
        if (onWillTerminate) onWillTerminate();
        // exit(), not quit(): quit() first asks every window to close, and a
        // window that keeps itself open (the panels hide instead) would veto it.
        QCoreApplication::exit(0);
    });
}

void QtApplicationShell::runModalWarning(const std::string& text, const std::string& informativeText) {
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Kestova"), QString::fromStdString(text), QMessageBox::Ok);
    alert.setInformativeText(QString::fromStdString(informativeText));
    alert.setWindowModality(Qt::ApplicationModal);
    alert.raise();
    alert.activateWindow();
    alert.exec();
}

void QtApplicationShell::presentUpdateOutcome(const UpdateCheckOutcome& outcome) {
    QMessageBox box(outcome.kind == UpdateCheckOutcome::Kind::failed ? QMessageBox::Warning
                                                                      : QMessageBox::Information,
                    QStringLiteral("Kestova"), QString::fromStdString(outcome.title), QMessageBox::Ok);
    box.setInformativeText(QString::fromStdString(outcome.message));
    QPushButton* download = nullptr;
    if (outcome.downloadUrl) download = box.addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
    activate();
    box.exec();
    if (download && box.clickedButton() == download) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(*outcome.downloadUrl)));
    }
}

}  // namespace kestova
