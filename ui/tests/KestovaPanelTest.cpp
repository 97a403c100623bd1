/*
 * Tests the panel the application's windows are built on: its look, closing, dragging, keyboard
 * focus, fitting to the screen and what it tells assistive technology. A test builds a panel on
 * the stack, presents it, lets events settle where focus or layout matters, and then acts on it as
 * a user or the window system would. Close requests are observed through the onCloseRequest
 * callback, which counts its calls and gives a fixed answer. Keys go to whatever has the focus, so
 * the panel must be presented before a key is pressed.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "ui/CloseCrossButton.h"
#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/Palette.h"
#include "ui/PillButton.h"
#include "ui/SeparatorLine.h"
#include "ui/TextLabel.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::MouseOnScreen;
using kestova::testing::pressKey;
using kestova::testing::quitApplication;
using kestova::testing::requestWindowSystemClose;
using kestova::testing::screenshot;
using kestova::testing::settleEvents;
using kestova::testing::shownWhole;
using kestova::testing::TestScreen;
using kestova::testing::testScreen;

namespace {

// A panel as the windows build theirs: a close cross at the top right and
// pills down the content, one of them disabled, in reading order for Tab.
struct PanelWithButtons {
    // The widgets are children of the panel's content, which deletes them; the pointers are good
    // for as long as the panel lives.
    explicit PanelWithButtons(QSize contentSize = QSize(300, 400)) : panel(contentSize, "Panel") {
        QWidget* content = &panel.content();
        cross = new CloseCrossButton(content);
        // The cross is 28 wide, so 50 leaves a margin of 22 at the right, the same as at the top.
        cross->move(contentSize.width() - 50, 22);
        first = pill("First", 60);
        disabled = pill("Disabled", 120);
        disabled->setEnabled(false);
        // Placed from the bottom: y is 328 for the default content and 608 for a height of 680,
        // which lies below the fold of a 500 high screen.
        last = pill("Last", contentSize.height() - 72);
        QWidget::setTabOrder(cross, first);
        // The disabled pill has its place in the chain, so the Tab test shows that it is skipped
        // for being disabled and not for being left out.
        QWidget::setTabOrder(first, disabled);
        QWidget::setTabOrder(disabled, last);
    }

    PillButton* pill(const char* title, int y) {
        auto* button = new PillButton(title, &panel.content());
        button->setGeometry(40, y, 204, 34);
        button->setBackground(PaletteColor::lavender);
        return button;
    }

    KestovaPanel panel;
    CloseCrossButton* cross = nullptr;
    PillButton* first = nullptr;
    PillButton* disabled = nullptr;
    PillButton* last = nullptr;
};

// Leaves room for the blended edge of a thin ring; alpha is not compared.
bool nearInColour(QColor actual, QColor expected) {
    return std::abs(actual.red() - expected.red()) <= 8 && std::abs(actual.green() - expected.green()) <= 8 &&
           std::abs(actual.blue() - expected.blue()) <= 8;
}

}  // namespace

TEST(KestovaPanelTest, FramelessFixedSizeNavyWithRoundedCorners) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    EXPECT_TRUE(panel.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(panel.minimumSize(), QSize(300, 200));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(panel.maximumSize(), QSize(300, 200));
    const QImage image = screenshot(panel);
    EXPECT_EQ(image.pixelColor(150, 100), qColor(PaletteColor::navy));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the corner outside the radius is transparent";
}

TEST(KestovaPanelTest, TheWindowSystemsCloseIsAskedAndTheWindowSurvives) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        // The panel lives on the stack, so an accepted close must not delete it. A new one for
        // each answer starts the count at zero.
        KestovaPanel panel(QSize(300, 200), "Panel");
        int asked = 0;
        panel.onCloseRequest = [&] {
            ++asked;
            return allowed;
        };
        panel.present();
        // The window system is told exactly what the callback answered.
        EXPECT_EQ(requestWindowSystemClose(panel), allowed);
        EXPECT_EQ(asked, 1);
    }
}

TEST(KestovaPanelTest, ClosesFromTheApplicationAreNotAskedAndOnlyHide) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    int asked = 0;
    panel.onCloseRequest = [&] {
        ++asked;
        // A refusal, so that consulting the callback would show: close() would return false and
        // the panel would stay visible.
        return false;
    };
    panel.present();
    EXPECT_TRUE(panel.close());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(asked, 0);
    // A closed panel is only hidden; it shows again.
    panel.present();
    EXPECT_TRUE(panel.isVisible());
}

TEST(KestovaPanelTest, AVisiblePanelDoesNotStopTheApplicationFromQuitting) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    int asked = 0;
    panel.onCloseRequest = [&] {
        ++asked;
        // Quitting first asks the open windows to close, and one refusal cancels it. If this
        // answer were used, quitApplication() would return -1.
        return false;
    };
    panel.present();
    EXPECT_EQ(quitApplication(), 0);
    EXPECT_EQ(asked, 0);
}

TEST(KestovaPanelTest, PresentCentersOnTheScreen) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    panel.present();
    const QRect available = panel.screen()->availableGeometry();
    // Allows one pixel of rounding in each direction, as a center between two pixels has to be
    // rounded.
    EXPECT_LE((panel.frameGeometry().center() - available.center()).manhattanLength(), 2);
}

TEST(KestovaPanelTest, DraggingTheBackgroundOrALabelMovesTheWindow) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    auto* layout = new QVBoxLayout(&panel.content());
    auto* label = new QLabel("text");
    layout->addWidget(label);
    panel.present();
    // The same drag starts on the panel itself, on its content and on a label inside a layout,
    // because the press reaches a different widget first in each case.
    for (QWidget* grabbed : {static_cast<QWidget*>(&panel), &panel.content(), static_cast<QWidget*>(label)}) {
        // Read again for each drag, since the one before has moved the window.
        const QPoint start = panel.pos();
        const QPoint at = grabbed == label ? label->rect().center() : QPoint(5, 5);
        QTest::mousePress(grabbed, Qt::LeftButton, {}, at);
        QTest::mouseMove(grabbed, at + QPoint(40, 25));
        // The position is relative to the grabbed widget, which has moved by now, so on the screen
        // the release is another (40, 25) further on. The window must not follow it.
        QTest::mouseRelease(grabbed, Qt::LeftButton, {}, at + QPoint(40, 25));
        EXPECT_EQ(panel.pos(), start + QPoint(40, 25));
    }
}

TEST(KestovaPanelTest, TabMovesThroughTheEnabledButtonsInOrderAndShiftTabBack) {
    PanelWithButtons window;
    window.panel.present();
    settleEvents();
    // The panel holds the focus itself, so keys such as Escape have somewhere to go before a
    // button is chosen.
    EXPECT_EQ(QApplication::focusWidget(), &window.panel) << "no button has the focus before the first Tab";

    // Ends with the cross again to show that Tab wraps round from the last button.
    const std::vector<QWidget*> forward = {window.cross, window.first, window.last, window.cross};
    for (QWidget* expected : forward) {
        pressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected) << "the disabled button is skipped";
    }
    // Starts from the cross, where the forward round ended, so the first step back wraps to the
    // last button.
    const std::vector<QWidget*> backward = {window.last, window.first, window.cross, window.last};
    for (QWidget* expected : backward) {
        pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
}

TEST(KestovaPanelTest, AClickPressesWithoutTakingTheFocus) {
    PanelWithButtons window;
    window.panel.present();
    settleEvents();
    int clicks = 0;
    QObject::connect(window.first, &QAbstractButton::clicked, [&] { ++clicks; });
    // The pill is 34 high, so y = 17 is its middle.
    QTest::mouseClick(window.first, Qt::LeftButton, {}, QPoint(100, 17));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(QApplication::focusWidget(), &window.panel);
}

TEST(KestovaPanelTest, TheFocusedButtonWearsALavenderRingOnlyWhileFocused) {
    PanelWithButtons window;
    window.panel.present();
    settleEvents();
    // Two pixels left of the pill, level with its middle: where the ring runs.
    const QPoint besideFirst(40 - 3, 60 + 17);
    // Above the middle of the 28 wide cross, three pixels up from its top edge: (264, 19) in a
    // content 300 wide.
    const QPoint besideCross(window.cross->x() + 14, 22 - 3);
    EXPECT_EQ(screenshot(window.panel).pixelColor(besideFirst), qColor(PaletteColor::navy));

    // The first Tab goes to the cross, the second to the first pill; both points are read each
    // time, so a ring left behind would be noticed.
    pressKey(Qt::Key_Tab);
    QImage image = screenshot(window.panel);
    EXPECT_TRUE(nearInColour(image.pixelColor(besideCross), qColor(PaletteColor::lavender))) << "the cross's ring";
    EXPECT_EQ(image.pixelColor(besideFirst), qColor(PaletteColor::navy));
    EXPECT_EQ(image.pixelColor(40 - 1, 60 + 17), qColor(PaletteColor::navy)) << "a gap between ring and pill";

    pressKey(Qt::Key_Tab);
    image = screenshot(window.panel);
    EXPECT_TRUE(nearInColour(image.pixelColor(besideFirst), qColor(PaletteColor::lavender)));
    EXPECT_EQ(image.pixelColor(besideCross), qColor(PaletteColor::navy)) << "the ring moved on";

    // Another window taking the focus takes the ring with it.
    QWidget other;
    other.show();
    other.activateWindow();
    // Makes the other window active within Qt directly, without relying on the window system to
    // act on the request above.
    QApplication::setActiveWindow(&other);
    settleEvents();
    // The pill is still the one its own window would give the focus back to, so the ring has to
    // depend on the focus itself and not on that memory.
    EXPECT_EQ(screenshot(window.panel).pixelColor(besideFirst), qColor(PaletteColor::navy));
}

TEST(KestovaPanelTest, EscapeAsksAsTheWindowSystemsCloseDoes) {
    for (bool allowed : {false, true}) {
        for (bool buttonFocused : {false, true}) {
            SCOPED_TRACE(std::string(allowed ? "allowed" : "refused") + (buttonFocused ? ", a button focused" : ""));
            // Built anew for each combination, since an allowed Escape hides the panel and the
            // count must start at zero.
            PanelWithButtons window;
            int asked = 0;
            window.panel.onCloseRequest = [&] {
                ++asked;
                return allowed;
            };
            window.panel.present();
            settleEvents();
            // With a button focused the key arrives there first and has to find its way up to the
            // panel.
            if (buttonFocused) pressKey(Qt::Key_Tab);
            pressKey(Qt::Key_Escape);
            // Exactly one question, even when the key passes through a button on its way.
            EXPECT_EQ(asked, 1);
            EXPECT_EQ(window.panel.isVisible(), !allowed);
        }
    }
    PanelWithButtons unasked;
    unasked.panel.present();
    settleEvents();
    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(unasked.panel.isVisible()) << "without onCloseRequest Escape closes";
}

TEST(KestovaPanelTest, AWindowLargerThanTheScreenTakesTheLargestSizeThatFitsAndScrolls) {
    struct Case {
        const char* name;
        TestScreen screen;
        QSize content;
        QSize expected;
    };
    // Logical sizes: the standard and large screens have room for these
    // windows; the short one is 800 x 500. A scroll bar is 10 wide.
    const Case cases[] = {
        {"fits", TestScreen::standard, {652, 680}, {652, 680}},
        {"fits at scale 2", TestScreen::large2x, {652, 680}, {652, 680}},
        {"too high", TestScreen::short2x, {652, 680}, {662, 500}},
        {"too high, About's size", TestScreen::short2x, {520, 580}, {530, 500}},
        {"too wide", TestScreen::short2x, {900, 400}, {800, 410}},
        {"too wide and too high", TestScreen::short2x, {900, 700}, {800, 500}},
        {"exactly the screen", TestScreen::short2x, {800, 500}, {800, 500}},
    };
    // A bar that is needed adds its 10 to the other side while there is room: 680 does not fit
    // into 500, so the width becomes 652 + 10 = 662; 900 does not fit into 800, so the height
    // becomes 400 + 10 = 410. When both sides are too long, both bars lie within 800 x 500.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before present(), which picks the screen the mouse is on.
        MouseOnScreen mouse(c.screen);
        KestovaPanel panel(c.content, "Panel");
        panel.present();
        settleEvents();
        EXPECT_EQ(panel.size(), c.expected);
        EXPECT_EQ(panel.minimumSize(), c.expected);
        EXPECT_EQ(panel.maximumSize(), c.expected);
        EXPECT_EQ(panel.screen(), testScreen(c.screen));
        EXPECT_TRUE(panel.screen()->availableGeometry().contains(panel.frameGeometry()));
        EXPECT_EQ(panel.content().size(), c.content) << "the content keeps its size";
        EXPECT_EQ(panel.scrollsContent(), c.expected != c.content);
        EXPECT_EQ(panel.scrollArea().verticalScrollBar()->isVisible(), c.content.height() > c.expected.height());
        // The added width is what keeps this bar away when only the height is too large: 652 still
        // fits beside the vertical bar in 662.
        EXPECT_EQ(panel.scrollArea().horizontalScrollBar()->isVisible(), c.content.width() > c.expected.width());
    }
}

TEST(KestovaPanelTest, OnAScreenTooSmallEveryButtonIsReachable) {
    MouseOnScreen mouse(TestScreen::short2x);
    PanelWithButtons window(QSize(652, 680));
    window.panel.present();
    settleEvents();
    ASSERT_TRUE(window.panel.scrollsContent());
    // The last pill ends at 608 + 34 = 642, below the 500 that are visible. The focus steps that
    // follow would prove nothing if it could be seen from the start.
    EXPECT_FALSE(shownWhole(*window.last));

    // The keyboard: the content scrolls to the button that takes the focus.
    for (QWidget* expected : {static_cast<QWidget*>(window.cross), static_cast<QWidget*>(window.first),
                              static_cast<QWidget*>(window.last), static_cast<QWidget*>(window.cross)}) {
        pressKey(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), expected);
        // Going from the last button to the cross means scrolling back up: the cross starts at y =
        // 22, so it is whole only while the scroll value is at most 22.
        EXPECT_TRUE(shownWhole(*expected)) << expected->objectName().toStdString();
    }

    // The mouse: the wheel scrolls down to the last button, which a click then presses.
    int clicks = 0;
    QObject::connect(window.last, &QAbstractButton::clicked, [&] { ++clicks; });
    QWidget* viewport = window.panel.scrollArea().viewport();
    // The cross had the focus last, so the content starts near its top. The pill is whole once the
    // scroll value reaches 142 of at most 180; the limit of 20 turns keeps a panel that ignores
    // the wheel from looping forever.
    for (int turn = 0; turn < 20 && !shownWhole(*window.last); ++turn) {
        // An angle of -120 is one notch of an ordinary wheel towards the user, which scrolls down.
        QWheelEvent wheel(QPointF(100, 100), viewport->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    }
    EXPECT_TRUE(shownWhole(*window.last));
    QTest::mouseClick(window.last, Qt::LeftButton, {}, QPoint(100, 17));
    EXPECT_EQ(clicks, 1);

    // Page keys scroll while the panel itself has the focus.
    window.panel.setFocus();
    // Home comes first because the wheel has left the content scrolled; from zero, Page Down has a
    // known start and room to move.
    pressKey(Qt::Key_Home);
    EXPECT_EQ(window.panel.scrollArea().verticalScrollBar()->value(), 0);
    pressKey(Qt::Key_PageDown);
    EXPECT_GT(window.panel.scrollArea().verticalScrollBar()->value(), 0);
}

TEST(KestovaPanelTest, AssistiveTechnologySeesADialogNamedByItsTitle) {
    PanelWithButtons window;
    auto* label = new TextLabel("Some text", 14, PaletteColor::softWhite, 2, &window.panel.content());
    auto* image = new ImageView(&window.panel.content());
    image->setAccessibleName("Kestova");
    auto* line = new SeparatorLine(PaletteColor::lavender062, &window.panel.content());
    window.panel.present();
    settleEvents();

    // Asked for after presenting, through the interface a screen reader would use, so the checks
    // cover what is reported and not how the widgets store it.
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(&window.panel);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    // The panel has no visible title bar, so the title reaches the user only this way.
    EXPECT_EQ(dialog->text(QAccessible::Name), "Panel");

    struct Case {
        QWidget* widget;
        QAccessible::Role role;
        QString name;
        bool disabled;
        bool focusable;
    };
    const Case cases[] = {
        {window.cross, QAccessible::Button, "Close", false, true},
        {window.first, QAccessible::Button, "First", false, true},
        {window.disabled, QAccessible::Button, "Disabled", true, true},
        {label, QAccessible::StaticText, "Some text", false, false},
        {image, QAccessible::Graphic, "Kestova", false, false},
        {line, QAccessible::Separator, "", false, false},
    };
    // The disabled pill is expected to report both disabled and focusable: the state tells that it
    // can take the focus in principle, although Tab passes over it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), c.role);
        EXPECT_EQ(accessible->text(QAccessible::Name), c.name);
        EXPECT_EQ(bool(accessible->state().disabled), c.disabled);
        EXPECT_EQ(bool(accessible->state().focusable), c.focusable);
    }
}
