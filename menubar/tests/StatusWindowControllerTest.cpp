/*
 * Builds a StatusWindowController over a small bundle in a temporary directory and checks its
 * texts, colours, focus order, accessibility data and pixels. State goes in through
 * presentStatusWindow() and update(); clicks and close requests come back through two callbacks
 * that the fixture records in commands_ and closes_. Tests show the window and let events settle
 * before they read geometry, focus or a screenshot, since these depend on event handling. The last
 * test makes its own controllers, because there the screen has to be chosen before the window
 * exists.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include "menubar/StatusWindowController.h"
#include "platform/Bundle.h"
#include "testsupport/TemporaryDirectory.h"
#include "ui/CloseCrossButton.h"
#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/Palette.h"
#include "ui/PillButton.h"
#include "ui/TextLabel.h"
#include "ui/testing/GoldenImage.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::deviceScreenshot;
using kestova::testing::matchesGolden;
using kestova::testing::MouseOnScreen;
using kestova::testing::pressKey;
using kestova::testing::requestWindowSystemClose;
using kestova::testing::screenshot;
using kestova::testing::settleEvents;
using kestova::testing::shownWhole;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TestScreen;
using kestova::testing::writeFile;

namespace {

// Reads the logo from the source tree, so the golden images are compared against the real artwork.
// A file that cannot be opened gives an empty string here, not a test failure.
std::string bundleLogo() {
    std::ifstream in(std::string(KESTOVA_SOURCE_DIR) + "/bundle/Resources/KestovaLogo.svg");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class StatusWindowControllerTest : public ::testing::Test {
protected:
    // Both files are written before the controller is made from the directory. The display name in
    // Info.json is the text that the tests expect as window title, name label and accessible name.
    StatusWindowControllerTest() {
        writeFile(dir_.path() / "Info.json", R"({"CFBundleDisplayName":"Kestova"})");
        writeFile(dir_.path() / "Resources/KestovaLogo.svg", bundleLogo());
        controller_ = std::make_unique<StatusWindowController>(Bundle(dir_.path()));
        controller_->onCommand = [this](StatusWindowCommand command) { commands_.push_back(command); };
        controller_->onCloseRequested = [this] { ++closes_; };
    }

    StatusWindowController& window() { return *controller_; }

    // Declared before controller_, so it is destroyed after it and the directory object outlives
    // the window built from it.
    TemporaryDirectory dir_;
    std::unique_ptr<StatusWindowController> controller_;
    // Commands in the order they were reported, so a test can compare order and number at once.
    std::vector<StatusWindowCommand> commands_;
    int closes_ = 0;
};

TEST_F(StatusWindowControllerTest, DrawsThePresentation) {
    window().update(presentStatusWindow({.permissionsReady = true, .isRecording = true, .warningText = "Muted"}));
    window().show(true);
    settleEvents();
    EXPECT_EQ(window().window().size(), QSize(460, 480));
    EXPECT_EQ(window().window().windowTitle(), "Kestova");
    EXPECT_EQ(window().nameLabel().text(), "Kestova");
    EXPECT_EQ(window().stateTitleLabel().text(), "Recording");
    EXPECT_EQ(window().stateTitleLabel().color(), PaletteColor::amber);
    // The expected text comes from the presentation without a warning, so this also shows that a
    // warning leaves the detail line alone. The wording itself is pinned in the presentation
    // tests.
    EXPECT_EQ(window().stateDetailLabel().text().toStdString(), presentStatusWindow({true, true, "", false}).stateDetail);
    EXPECT_EQ(window().warningLabel().text(), "Muted");
    EXPECT_EQ(window().warningLabel().color(), PaletteColor::amber);
    EXPECT_TRUE(window().noteLabel().isVisible());
    EXPECT_EQ(window().noteLabel().text(),
              "Closing this window leaves Kestova running. Open Kestova again to bring the window back.");
    for (StatusWindowCommand command : allStatusWindowCommands) {
        SCOPED_TRACE(statusWindowCommandTitle(command));
        PillButton& button = window().button(command);
        EXPECT_EQ(button.text(), statusWindowCommandTitle(command));
        // One button carries the accent: with permissions ready it is openApp, and after the
        // update below to missing permissions amber moves to permissions while openApp turns
        // lavender.
        EXPECT_EQ(button.background(), command == StatusWindowCommand::openApp ? PaletteColor::amber : PaletteColor::lavender);
        EXPECT_TRUE(button.isEnabled());
        EXPECT_TRUE(shownWhole(button));
    }

    // The window is already on screen, so this covers a change of state in place. The omitted
    // warningText must empty the label rather than leave "Muted" standing, and hasBeenClosed takes
    // the note away.
    window().update(presentStatusWindow({.permissionsReady = false, .hasBeenClosed = true}));
    EXPECT_EQ(window().stateTitleLabel().text(), "Permissions required");
    EXPECT_EQ(window().warningLabel().text(), "");
    EXPECT_FALSE(window().noteLabel().isVisible());
    EXPECT_EQ(window().button(StatusWindowCommand::permissions).background(), PaletteColor::amber);
    EXPECT_EQ(window().button(StatusWindowCommand::openApp).background(), PaletteColor::lavender);
    // The layout stays put whatever the lines say.
    const QRect buttonsBefore = window().button(StatusWindowCommand::about).geometry();
    // State, warning and note all change in this one update, as hasBeenClosed is left out again,
    // so the comparison covers each of them pushing the buttons down.
    window().update(presentStatusWindow({.permissionsReady = true, .warningText = "A warning long enough to wrap "
                                                                                  "onto the second of its two lines"}));
    // Qt lays widgets out from posted events. Without this the comparison could pass on the old
    // geometry before any new layout had run.
    settleEvents();
    EXPECT_EQ(window().button(StatusWindowCommand::about).geometry(), buttonsBefore);
}

TEST_F(StatusWindowControllerTest, ButtonsReportTheirCommandsAndCloseOnlyAsks) {
    window().show(true);
    settleEvents();
    for (StatusWindowCommand command : allStatusWindowCommands) {
        QTest::mouseClick(&window().button(command), Qt::LeftButton);
    }
    // Exact equality means one report for each click, in click order, and nothing extra.
    EXPECT_EQ(commands_, std::vector<StatusWindowCommand>(allStatusWindowCommands.begin(), allStatusWindowCommands.end()));
    QTest::mouseClick(&window().closeButton(), Qt::LeftButton);
    EXPECT_FALSE(requestWindowSystemClose(window().window()));
    // One request from the cross and one from the window system make 2. Neither hides the window
    // by itself; that takes the explicit hide() below.
    EXPECT_EQ(closes_, 2);
    EXPECT_TRUE(window().window().isVisible()) << "the flow hides it";
    window().hide();
    EXPECT_FALSE(window().window().isVisible());
}

TEST_F(StatusWindowControllerTest, TheKeyboardReachesEveryButtonInReadingOrder) {
    window().show(true);
    settleEvents();
    // Focus rests on the window itself, so the first Tab lands on the close button and not one
    // past it.
    EXPECT_EQ(QApplication::focusWidget(), &window().window()) << "no button is focused when the window opens";
    std::vector<QWidget*> expected = {&window().closeButton()};
    for (StatusWindowCommand command : allStatusWindowCommands) expected.push_back(&window().button(command));
    // The close button stands at both ends of the list: the last Tab must wrap round from the
    // final command to the start.
    expected.push_back(&window().closeButton());
    for (QWidget* button : expected) {
        pressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), button);
        if (button == &window().button(StatusWindowCommand::about)) {
            EXPECT_TRUE(matchesGolden(screenshot(window().window()), "menubar/tests/golden/status-window-keyboard-focus.png"));
        }
    }
    // The loop ended on the close button, so Shift+Tab wraps backwards to quit and Return presses
    // it. That commands_ holds quit alone also shows that moving the focus triggered nothing.
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    pressKey(Qt::Key_Return);
    EXPECT_EQ(commands_, std::vector<StatusWindowCommand>{StatusWindowCommand::quit});
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(closes_, 1);
}

TEST_F(StatusWindowControllerTest, ForAssistiveTechnologyADialogOfLabelsAndNamedButtons) {
    window().show(true);
    settleEvents();
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(&window().window());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), "Kestova");
    std::vector<std::pair<QWidget*, QAccessible::Role>> parts = {
        {&window().closeButton(), QAccessible::Button},   {&window().logoView(), QAccessible::Graphic},
        {&window().stateTitleLabel(), QAccessible::StaticText}, {&window().stateDetailLabel(), QAccessible::StaticText},
        {&window().noteLabel(), QAccessible::StaticText}};
    for (StatusWindowCommand command : allStatusWindowCommands) parts.emplace_back(&window().button(command), QAccessible::Button);
    for (auto [widget, role] : parts) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        // An assertion rather than an expectation, since the lines after it dereference the
        // pointer.
        ASSERT_NE(accessible, nullptr);
        SCOPED_TRACE(accessible->text(QAccessible::Name).toStdString());
        EXPECT_EQ(accessible->role(), role);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&window().button(StatusWindowCommand::permissions))->text(QAccessible::Name),
              "Permissions...");
}

TEST_F(StatusWindowControllerTest, Screenshots) {
    struct Case {
        const char* file;
        StatusWindowState state;
    };
    const Case cases[] = {
        {"status-window-ready.png", {.permissionsReady = true}},
        {"status-window-recording.png", {.permissionsReady = true, .isRecording = true}},
        {"status-window-permissions-required.png", {.permissionsReady = false, .hasBeenClosed = true}},
        {"status-window-warning.png",
         {.permissionsReady = true, .isRecording = true,
          .warningText = "Your microphone is muted: only the other side of the call is recorded. Unmute it in your "
                         "sound settings."}},
    };
    // The same window goes through all the cases, so a leftover from the previous state would show
    // in the next image: the note, for instance, goes in the third case and returns in the fourth.
    window().show(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        window().update(presentStatusWindow(c.state));
        settleEvents();
        const QImage image = screenshot(window().window());
        // The window is 460 by 480, so this point lies mid-width, 10 pixels above the bottom edge,
        // where the plain background must show. It gives a readable failure besides the image
        // comparison.
        EXPECT_EQ(image.pixelColor(230, 470), qColor(PaletteColor::navy));
        EXPECT_TRUE(matchesGolden(image, std::string("menubar/tests/golden/") + c.file));
    }
}

TEST_F(StatusWindowControllerTest, ScreenshotOnAScaledScreenAndReachableOnAShortOne) {
    {
        // The mouse is placed before the controller is made and shown. At scale 2 the 460 by 480
        // window gives an image of 920 by 960 device pixels. The block ends the first window and
        // its mouse placement before the second screen is used.
        MouseOnScreen mouse(TestScreen::large2x);
        StatusWindowController scaled(Bundle(dir_.path()));
        scaled.show(true);
        const QImage image = deviceScreenshot(scaled.window());
        EXPECT_EQ(image.size(), QSize(920, 960));
        EXPECT_TRUE(matchesGolden(image, "menubar/tests/golden/status-window-scale-2.png"));
    }
    MouseOnScreen mouse(TestScreen::short2x);
    StatusWindowController small(Bundle(dir_.path()));
    small.show(true);
    settleEvents();
    EXPECT_TRUE(small.window().screen()->availableGeometry().contains(small.window().frameGeometry()));
    // Steps onto the close button, so that each Tab in the loop lands on the next command.
    pressKey(Qt::Key_Tab);
    for (StatusWindowCommand command : allStatusWindowCommands) {
        pressKey(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), &small.button(command));
        // Checked once the focus has arrived: on the short screen a button has to be whole when
        // the keyboard reaches it, not necessarily before.
        EXPECT_TRUE(shownWhole(small.button(command)));
    }
}
