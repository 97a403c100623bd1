#include "app/desktop/QtApplicationShell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace kestova {

namespace {

bool sameTexts(const QMessageBox& a, const QMessageBox& b) {
    return a.text() == b.text() && a.informativeText() == b.informativeText() && a.icon() == b.icon();
}

}  // namespace

QtApplicationShell::~QtApplicationShell() {
    for (auto& alert : alerts_) delete alert.data();
}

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

std::vector<QMessageBox*> QtApplicationShell::openAlerts() const {
    std::vector<QMessageBox*> open;
    for (const auto& alert : alerts_) {
        if (alert && alert->isVisible()) open.push_back(alert.data());
    }
    return open;
}

bool QtApplicationShell::openAlert(QMessageBox* box) {
    // The texts come from outside (errors, a feed's address): never let Qt
    // guess that they are markup.
    box->setTextFormat(Qt::PlainText);
    for (auto* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    std::erase_if(alerts_, [](const QPointer<QMessageBox>& alert) { return alert.isNull(); });
    for (const auto& alert : alerts_) {
        if (alert->isVisible() && sameTexts(*alert, *box)) {
            delete box;
            alert->raise();
            alert->activateWindow();
            return false;
        }
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    alerts_.emplace_back(box);
    // Window-modal with no nested event loop; the box deletes itself once dismissed.
    box->open();
    box->raise();
    box->activateWindow();
    return true;
}

void QtApplicationShell::showWarning(const std::string& text, const std::string& informativeText) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kestova"), QString::fromStdString(text),
                                  QMessageBox::Ok);
    alert->setInformativeText(QString::fromStdString(informativeText));
    openAlert(alert);
}

void QtApplicationShell::presentUpdateOutcome(const UpdateCheckOutcome& outcome) {
    auto* box = new QMessageBox(outcome.kind == UpdateCheckOutcome::Kind::failed ? QMessageBox::Warning
                                                                                  : QMessageBox::Information,
                                QStringLiteral("Kestova"), QString::fromStdString(outcome.title), QMessageBox::Ok);
    box->setInformativeText(QString::fromStdString(outcome.message));
    if (outcome.downloadUrl) {
        QPushButton* download = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
        const QUrl url(QString::fromStdString(*outcome.downloadUrl));
        QObject::connect(download, &QPushButton::clicked, box, [url] { QDesktopServices::openUrl(url); });
    }
    activate();
    openAlert(box);
}

}  // namespace kestova
