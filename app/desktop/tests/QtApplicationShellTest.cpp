/*
 * Exercises the application shell with real message boxes and the real event loop, so a
 * QApplication must exist before the tests run. Most tests let the shell open alerts, fetch them
 * through openAlerts(), read and dismiss them with OK, then call settle() so that Qt carries out
 * the deferred deletions. The termination test runs the event loop itself to see who ends it.
 */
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

// What an alert showed; then dismissed with OK.
struct ShownBox {
    QString text;
    QString informativeText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool modal = false;
    QStringList buttons;
};

// Everything is read before the click: the shell's boxes delete themselves on close, so after this
// call and a settle() the reference is no longer valid. The box must have an OK button, since
// button() returns null for one that is absent.
ShownBox readAndDismiss(QMessageBox& box, const char* screenshot) {
    ShownBox shown;
    shown.text = box.text();
    shown.informativeText = box.informativeText();
    shown.icon = box.icon();
    shown.modal = box.isModal();
    // Drops the mnemonic marker, so "&OK" is recorded as "OK"; text() returns a copy, and the
    // button keeps its label. The sort below frees comparisons from the order in which the box
    // lists its buttons.
    for (auto* button : box.buttons()) shown.buttons << button->text().remove(QLatin1Char('&'));
    shown.buttons.sort();
    // Pictures are saved just when the variable is set. The directory must already exist: save()
    // does not create it, and its result is not checked, so a failed save does not fail the test.
    if (const char* directory = std::getenv("KESTOVA_SCREENSHOT_DIR")) {
        box.grab().save(QString::fromLocal8Bit(directory) + QLatin1Char('/') + QLatin1String(screenshot));
    }
    box.button(QMessageBox::Ok)->click();
    return shown;
}

// Lets deferred deletions and posted events run.
void settle() {
    // processEvents() alone leaves deferred deletions waiting, so they are sent explicitly first.
    // Further rounds pick up what the earlier ones posted.
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

}  // namespace

TEST(QtApplicationShellTest, AWarningIsAWindowModalBoxWithItsTextsAndOneOkButtonAndNoNestedLoop) {
    QtApplicationShell shell;
    // Anything that ran inside the call would have needed a nested event loop.
    bool timerRanDuringCall = false;
    QTimer::singleShot(0, [&] { timerRanDuringCall = true; });
    shell.showWarning("Kestova could not finish starting.",
                      "Kestova could not listen on 127.0.0.1:17778: the address is in use.");
    // Must be checked before settle(), which processes events and so lets the zero timer run.
    EXPECT_FALSE(timerRanDuringCall);
    auto alerts = shell.openAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    // isModal() is also true for an application-modal box, so the window modality needs its own
    // check.
    EXPECT_EQ(alerts.front()->windowModality(), Qt::WindowModal);
    const auto shown = readAndDismiss(*alerts.front(), "startup-failure-alert.png");
    EXPECT_EQ(shown.text, QStringLiteral("Kestova could not finish starting."));
    EXPECT_EQ(shown.informativeText, QStringLiteral("Kestova could not listen on 127.0.0.1:17778: the address is in use."));
    EXPECT_EQ(shown.icon, QMessageBox::Warning);
    EXPECT_TRUE(shown.modal);
    EXPECT_EQ(shown.buttons, QStringList{QStringLiteral("OK")});
    settle();
    EXPECT_TRUE(shell.openAlerts().empty());
}

TEST(QtApplicationShellTest, RepeatedAlertsRaiseTheOneShowingInsteadOfStacking) {
    QtApplicationShell shell;
    // The first call opens a box; the other 499 find it visible with the same texts and icon,
    // raise it and delete their own. The next warning differs in its informative text alone, which
    // is enough for a second box, hence 2.
    for (int i = 0; i < 500; ++i) shell.showWarning("Could not open web app", "The same reason.");
    shell.showWarning("Could not open web app", "Another reason.");
    auto alerts = shell.openAlerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0]->informativeText(), QStringLiteral("The same reason."));
    EXPECT_EQ(alerts[1]->informativeText(), QStringLiteral("Another reason."));
    alerts[0]->button(QMessageBox::Ok)->click();
    // From here alerts[0] points to a deleted box, so the check below asks the shell for a new
    // list.
    settle();
    // Once dismissed, the same texts may show again.
    shell.showWarning("Could not open web app", "The same reason.");
    // "Another reason." is still up and the new box joins it. Had the dismissed box still blocked
    // its texts, the count would be 1.
    EXPECT_EQ(shell.openAlerts().size(), 2u);
}

// The icon follows the outcome's kind, while the extra button follows the presence of a download
// address. The download button is looked for but not clicked, so no browser opens.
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
        // A new shell for each case starts with no alerts, so exactly one is expected each time.
        QtApplicationShell shell;
        shell.presentUpdateOutcome(c.outcome);
        auto alerts = shell.openAlerts();
        ASSERT_EQ(alerts.size(), 1u) << c.screenshot;
        const auto shown = readAndDismiss(*alerts.front(), c.screenshot);
        EXPECT_EQ(shown.text.toStdString(), c.outcome.title) << c.screenshot;
        EXPECT_EQ(shown.informativeText.toStdString(), c.outcome.message) << c.screenshot;
        EXPECT_EQ(shown.icon, c.icon) << c.screenshot;
        // A copy, because the case is const; it is sorted the same way as the recorded button
        // texts.
        auto expected = c.buttons;
        expected.sort();
        EXPECT_EQ(shown.buttons, expected) << c.screenshot;
        settle();
    }
}

namespace {

// Like the companion's panels: closing only asks, the window stays.
class WindowThatStaysOpen final : public QWidget {
protected:
    // An ignored close event leaves the window visible and makes close() return false.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

// The open window refuses to close, so an ending that first asked the windows to close would be
// held up by it. The loop has to end all the same.
TEST(QtApplicationShellTest, TerminateRunsTheDelegateOnceThenEndsTheEventLoop) {
    QtApplicationShell shell;
    WindowThatStaysOpen window;
    window.show();
    int willTerminate = 0;
    shell.onWillTerminate = [&] { ++willTerminate; };
    shell.terminate();
    // Returns early because termination is already under way, so one deferred call is queued, not
    // two.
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
    // The deferred call runs the delegate before it asks the loop to exit, so the count has
    // reached 1 by the time exec() returns.
    EXPECT_EQ(willTerminate, 1);
    EXPECT_TRUE(shell.isTerminating());
}

// Texts from outside (a feed's download address, an error) show as written:
// markup in them is never rendered.
TEST(QtApplicationShellTest, AlertTextsFromOutsideShowAsPlainText) {
    // Serves as part of a message, as a download address and as a whole informative text, so both
    // ways of opening an alert are covered.
    const std::string markup = "https://kestova.app/download<h1>Call +1-555-0100</h1>";
    QtApplicationShell shell;
    shell.presentUpdateOutcome({UpdateCheckOutcome::Kind::updateAvailable, "<b>A new version</b>",
                                "Get it from " + markup + ".", markup});
    shell.showWarning("<i>Kestova could not finish starting.</i>", markup);
    auto alerts = shell.openAlerts();
    ASSERT_EQ(alerts.size(), 2u);
    for (auto* box : alerts) {
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        int labelsWithMarkup = 0;
        for (auto* label : box->findChildren<QLabel*>()) {
            // Skips labels that hold none of the test's markup, such as the one for the icon.
            if (!label->text().contains(QStringLiteral("<"))) continue;
            ++labelsWithMarkup;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        // Without this count the loop would also pass if it had matched no label at all. In the
        // first box the matches are the title with <b> and the message with <h1>, which makes 2.
        EXPECT_EQ(labelsWithMarkup, 2) << "the text and the informative text";
    }
    readAndDismiss(*alerts[0], "update-available-markup.png");
    readAndDismiss(*alerts[1], "startup-failure-markup.png");
    settle();
}
