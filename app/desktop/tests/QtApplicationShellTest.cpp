#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>

#include "app/desktop/QtApplicationShell.h"

using namespace kestova;

namespace {

// What the modal box showed, read while it runs; then dismissed with OK.
struct ShownBox {
    QString text;
    QString informativeText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool modal = false;
    QStringList buttons;
};

}  // namespace

TEST(QtApplicationShellTest, AWarningIsAModalBoxWithItsTextsAndOneOkButton) {
    QtApplicationShell shell;
    ShownBox shown;
    // runModalWarning returns once the box was dismissed.
    bool shownBeforeReturn = false;
    QTimer::singleShot(0, [&] {
        {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            shownBeforeReturn = box != nullptr;
            if (box) {
                shown.text = box->text();
                shown.informativeText = box->informativeText();
                shown.icon = box->icon();
                shown.modal = box->isModal();
                for (auto* button : box->buttons()) shown.buttons << button->text().remove(QLatin1Char('&'));
                if (const char* directory = std::getenv("KESTOVA_SCREENSHOT_DIR")) {
                    box->grab().save(QString::fromLocal8Bit(directory) + QStringLiteral("/startup-failure-alert.png"));
                }
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    shell.runModalWarning("Kestova could not finish starting.",
                          "Kestova could not listen on 127.0.0.1:17778: the address is in use.");
    ASSERT_TRUE(shownBeforeReturn);
    EXPECT_EQ(shown.text, QStringLiteral("Kestova could not finish starting."));
    EXPECT_EQ(shown.informativeText, QStringLiteral("Kestova could not listen on 127.0.0.1:17778: the address is in use."));
    EXPECT_EQ(shown.icon, QMessageBox::Warning);
    EXPECT_TRUE(shown.modal);
    EXPECT_EQ(shown.buttons, QStringList{QStringLiteral("OK")});
}

TEST(QtApplicationShellTest, UpdateOutcomesAreBoxesThatOfferTheDownloadOnlyForANewerVersion) {
    struct Case {
        const char* screenshot;
        UpdateCheckOutcome outcome;
        QMessageBox::Icon icon;
        QStringList buttons;
    };
    using Kind = UpdateCheckOutcome::Kind;
    const std::vector<Case> cases = {
        {"update-available.png",
         {Kind::updateAvailable, "A new version of Kestova is available",
          "Kestova 1.3.0 is available; you have 1.2.0. Get it from https://kestova.app/download or through your "
          "system's package manager.",
          "https://kestova.app/download"},
         QMessageBox::Information,
         {QStringLiteral("OK"), QStringLiteral("Open Download Page")}},
        {"update-package-manager.png",
         {Kind::noFeed, "Updates come from your package manager",
          "Kestova 1.2.0 is installed by your system's package manager, which also brings its updates.", std::nullopt},
         QMessageBox::Information,
         {QStringLiteral("OK")}},
        {"update-failed.png",
         {Kind::failed, "Kestova could not check for updates", "The update feed's signature is not valid.",
          std::nullopt},
         QMessageBox::Warning,
         {QStringLiteral("OK")}},
    };
    for (const auto& c : cases) {
        QtApplicationShell shell;
        QString title, message;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            title = box->text();
            message = box->informativeText();
            icon = box->icon();
            for (auto* button : box->buttons()) buttons << button->text().remove(QLatin1Char('&'));
            if (const char* directory = std::getenv("KESTOVA_SCREENSHOT_DIR")) {
                box->grab().save(QString::fromLocal8Bit(directory) + QLatin1Char('/') + QLatin1String(c.screenshot));
            }
            box->button(QMessageBox::Ok)->click();
        });
        shell.presentUpdateOutcome(c.outcome);
        EXPECT_EQ(title.toStdString(), c.outcome.title) << c.screenshot;
        EXPECT_EQ(message.toStdString(), c.outcome.message) << c.screenshot;
        EXPECT_EQ(icon, c.icon) << c.screenshot;
        buttons.sort();
        auto expected = c.buttons;
        expected.sort();
        EXPECT_EQ(buttons, expected) << c.screenshot;
    }
}

namespace {

// Like the companion's panels: closing only asks, the window stays.
class WindowThatStaysOpen final : public QWidget {
protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

TEST(QtApplicationShellTest, TerminateRunsTheDelegateOnceThenEndsTheEventLoop) {
    QtApplicationShell shell;
    WindowThatStaysOpen window;
    window.show();
    int willTerminate = 0;
    shell.onWillTerminate = [&] { ++willTerminate; };
    shell.terminate();
    shell.terminate();
    EXPECT_EQ(willTerminate, 0) << "from the event loop, not inside the caller";
    // A safety net: the loop must end by the shell's quit, not by this timer.
    bool safetyNetFired = false;
    QTimer::singleShot(5000, [&] {
        safetyNetFired = true;
        QCoreApplication::exit(1);
    });
    QCoreApplication::exec();
    EXPECT_FALSE(safetyNetFired);
    EXPECT_EQ(willTerminate, 1);
    EXPECT_TRUE(shell.isTerminating());
}
