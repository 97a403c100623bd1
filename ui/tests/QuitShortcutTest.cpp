/*
 * Runs the shortcut's event filter against real windows of the offscreen platform. One counter,
 * raised by the quit callback, accumulates through the first test, so each expected value builds
 * on the presses before it. The second test destroys the shortcut first and expects the same key
 * to do nothing.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include "ui/KestovaPanel.h"
#include "ui/PillButton.h"
#include "ui/QuitShortcut.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::pressKey;
using kestova::testing::settleEvents;

TEST(QuitShortcutTest, CtrlQQuitsFromAPanelAndFromAnAlertOncePerPress) {
    int quits = 0;
    QuitShortcut shortcut([&] { ++quits; });

    KestovaPanel panel(QSize(300, 200), QStringLiteral("Panel"));
    auto* button = new PillButton(QStringLiteral("Button"), &panel.content());
    button->setGeometry(20, 20, 120, 34);
    // pressKey fails when nothing has the focus, so the panel must be shown and its events settled
    // before the first key.
    panel.present();
    settleEvents();
    // On the panel itself (nothing focused yet) and on a focused button.
    pressKey(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    pressKey(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), button);
    pressKey(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    // Other keys pass: Q alone, Ctrl with another letter.
    pressKey(Qt::Key_Q);
    pressKey(Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    // A held key repeats nothing.
    QTest::keyPress(button, Qt::Key_Q, Qt::ControlModifier);
    // Built by hand because pressKey sends no auto-repeat events. The first press takes the count
    // from 2 to 3 and this repeat leaves it there.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, QString(), /*autorep=*/true);
    QApplication::sendEvent(button, &repeat);
    QTest::keyRelease(button, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 3);
    panel.hide();

    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Kestova"), QStringLiteral("Something"));
    alert.open();
    settleEvents();
    pressKey(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 4);
    alert.close();
}

TEST(QuitShortcutTest, GoneItQuitsNothing) {
    int quits = 0;
    auto shortcut = std::make_unique<QuitShortcut>([&] { ++quits; });
    // The destructor removes the application-wide filter before any window exists.
    shortcut.reset();
    KestovaPanel panel(QSize(300, 200), QStringLiteral("Panel"));
    panel.present();
    settleEvents();
    pressKey(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 0);
}
