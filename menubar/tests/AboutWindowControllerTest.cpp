/*
 * Drives a real about window and checks its texts, geometry, links, keyboard focus, accessibility
 * and rendering. The fixture lays out a small bundle in a temporary directory, and each test
 * builds its own controller from it, so the version text and the logo come from those files. Tests
 * that expect links to open install OpenedUrls first, which turns an opened page into a list
 * entry. Geometry and focus are settled by showing the window and letting Qt's events run, so
 * those checks follow show() and settleEvents(). The pictures are compared with golden files, in
 * logical pixels or in the screen's own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QLayout>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QTest>
#include <QUrl>

#include "menubar/AboutWindowController.h"
#include "menubar/LinkButton.h"
#include "platform/Bundle.h"
#include "testsupport/TemporaryDirectory.h"
#include "ui/CloseCrossButton.h"
#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/Palette.h"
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

// Receives what QDesktopServices::openUrl would hand to the browser.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Qt finds the slot by its name, "open", which is why this is a QObject with Q_OBJECT and the
    // file ends by including its moc output. Handlers are registered per scheme for the whole
    // process; a scheme missing from this list would go to the desktop.
    OpenedUrls() {
        for (const char* scheme : {"https", "http", "file"}) QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // The handlers are global, so the same three schemes are given back here before the next test
    // runs.
    ~OpenedUrls() override {
        for (const char* scheme : {"https", "http", "file"}) QDesktopServices::unsetUrlHandler(scheme);
    }
    // In the order of opening. Tests compare the whole list, so an extra page fails as surely as a
    // missing one.
    QList<QUrl> urls;
public slots:
    // Runs inside openUrl itself rather than from the event queue, so a test can read the list
    // straight after a click.
    void open(const QUrl& url) { urls.append(url); }
};

class AboutWindowControllerTest : public ::testing::Test {
protected:
    // Both files exist before the test body starts, so a test may still remove or replace them
    // before it builds its controller. Version 1.4 and build 87 are joined by the window into
    // "Version 1.4 (87)".
    AboutWindowControllerTest() {
        writeFile(dir_.path() / "Info.json", R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":"87"})");
        writeFile(dir_.path() / "Resources/KestovaLogo.svg", logoSvg());
    }

    static std::string logoSvg() {
        // The bundle's own logo, so the window looks as it ships.
        std::ifstream in(std::string(KESTOVA_SOURCE_DIR) + "/bundle/Resources/KestovaLogo.svg");
        // Stream buffer iterators copy the bytes as they are, whitespace included; the {} is the
        // end-of-stream iterator. An unreadable file gives an empty string, not an error here.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Makes a fresh Bundle at each call, so a test that changes the directory does so before
    // calling it.
    Bundle bundle() const { return Bundle(dir_.path()); }

    // Belongs to the fixture and so outlasts the controllers, which are locals of the test bodies.
    TemporaryDirectory dir_;
};

TEST_F(AboutWindowControllerTest, TextsFontsAndColors) {
    AboutWindowController about(bundle());
    EXPECT_EQ(about.window().windowTitle(), "About Kestova");
    struct Case {
        TextLabel* label;
        QString text;
        int pixelSize;
        PaletteColor color;
    };
    const Case cases[] = {
        {&about.nameLabel(), "Kestova", 27, PaletteColor::lavender},
        {&about.versionLabel(), "Version 1.4 (87)", 17, PaletteColor::lavender},
        {&about.taglineLabel(), AboutWindowContent::defaultTagline, 17, PaletteColor::softWhite},
        {&about.legalNoticeLabel(), AboutWindowContent::defaultLegalNotice, 17, PaletteColor::softWhite},
    };
    // Qt polishes widgets when they are first shown, which can still change fonts and palettes, so
    // both are read only after that.
    about.show();
    settleEvents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(c.label->text(), c.text);
        EXPECT_EQ(c.label->font().pixelSize(), c.pixelSize);
        EXPECT_EQ(c.label->font().weight(), QFont::Thin);
        EXPECT_EQ(c.label->color(), c.color);
        // The label's own color value and the palette Qt paints with are checked apart, so a color
        // that is stored but not applied fails.
        EXPECT_EQ(c.label->palette().color(QPalette::WindowText), qColor(c.color));
    }
    EXPECT_EQ(about.legalNoticeLabel().maximumLines(), 2);

    QStringList titles;
    for (auto* link : about.linkButtons()) {
        titles << link->text();
        EXPECT_EQ(link->font().pixelSize(), 17);
        EXPECT_EQ(link->focusPolicy(), Qt::TabFocus) << "Tab reaches it; a click does not focus it";
    }
    EXPECT_EQ(titles, QStringList({"Terms of Service", "Privacy Policy", "HIPAA BAA", "Data Processing Agreement"}));
}

TEST_F(AboutWindowControllerTest, GeometryOfTheMainElements) {
    AboutWindowController about(bundle());
    about.show();
    settleEvents();
    EXPECT_EQ(about.window().size(), QSize(520, 580));
    // 22 in from the top and the right, 28 square: x is 520 - 22 - 28 = 470, and the cross ends at
    // 498.
    EXPECT_EQ(about.closeButton().geometry(), QRect(520 - 22 - 28, 22, 28, 28));
    // Centered in the stack, not in the window. The stack is 520 - 60 - 58 = 402 wide, so x is 60
    // + 306 / 2 = 213, where centering in the window would give 212.
    EXPECT_EQ(about.logoView().geometry(), QRect(60 + (402 - 96) / 2, 50, 96, 118));
    EXPECT_EQ(about.nameLabel().y(), 50 + 118 + 50);
    // Every element spans the stack: 60 from the left, 58 from the right.
    for (QWidget* element : std::initializer_list<QWidget*>{&about.nameLabel(), &about.versionLabel(),
                                                            &about.taglineLabel(), &about.legalNoticeLabel(),
                                                            about.linkButtons().front()}) {
        EXPECT_EQ(element->x(), 60);
        EXPECT_EQ(element->width(), 520 - 60 - 58);
    }
    // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below it;
    // what follows is the gap, 8 here and 36 before the tagline.
    EXPECT_EQ(about.versionLabel().y(), about.nameLabel().geometry().bottom() + 1 + 8);
    EXPECT_EQ(about.taglineLabel().y(), about.versionLabel().geometry().bottom() + 1 + 36);
    const auto& links = about.linkButtons();
    for (size_t i = 1; i < links.size(); ++i) EXPECT_EQ(links[i]->y(), links[i - 1]->geometry().bottom() + 1 + 8);
    // The content ends inside the window, at most 48 above its bottom.
    const int contentBottom = about.legalNoticeLabel().geometry().bottom() + 1;
    EXPECT_LE(contentBottom, 580);
    EXPECT_GE(contentBottom, 580 - 48);
    // The notice has room for its two allowed lines. Each line is rounded up before doubling: a
    // spacing of 19.2 gives 20 a line and 40 in all, where rounding the sum would give 39.
    EXPECT_EQ(about.legalNoticeLabel().height(), 2 * int(std::ceil(QFontMetricsF(about.legalNoticeLabel().font()).lineSpacing())));
}

TEST_F(AboutWindowControllerTest, LinksOpenTheirPagesAndAnUnparsableOneDoesNothing) {
    OpenedUrls opened;
    AboutWindowController about(bundle());
    about.show();
    // The explicit point replaces QTest's default, the widget's center; (5, 5) is near the left
    // end of a link that spans the 402 wide stack.
    for (auto* link : about.linkButtons()) QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(opened.urls, QList<QUrl>({QUrl("https://kestova.com/terms-of-service/"),
                                        QUrl("https://kestova.com/privacy-policy/"),
                                        QUrl("https://kestova.com/hipaa-baa/"),
                                        QUrl("https://kestova.com/data-processing-agreement/")}));

    // Emptied so that the last check speaks for the broken links alone.
    opened.urls.clear();
    // In turn: nothing at all, a space in the host, text without a scheme, a bare path, and an
    // IPv6 bracket left open. linkUrl must return no URL for each, and a click must then open
    // nothing.
    for (const char* unparsable : {"", "https://exa mple.test/", "not a url", "/relative/path", "http://[::1"}) {
        SCOPED_TRACE(unparsable);
        EXPECT_FALSE(LinkButton::linkUrl(unparsable));
        // Has no parent and is never shown. QTest sends the press and release straight to the
        // widget, so the click is still handled.
        LinkButton link("Broken", unparsable);
        QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(2, 2));
    }
    EXPECT_TRUE(opened.urls.isEmpty());
}

TEST_F(AboutWindowControllerTest, CloseHidesAndShowingAgainShowsTheSameWindow) {
    AboutWindowController about(bundle());
    about.show();
    // Kept to prove that the second show() brings back this very window instead of building
    // another one.
    KestovaPanel* window = &about.window();
    EXPECT_TRUE(window->isVisible());
    QTest::mouseClick(&about.closeButton(), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    about.show();
    EXPECT_EQ(&about.window(), window);
    EXPECT_TRUE(window->isVisible());
    // The window system's close closes it as well.
    EXPECT_TRUE(requestWindowSystemClose(*window));
}

TEST_F(AboutWindowControllerTest, LogoFallsBackToTheStatusBarIcon) {
    // Done before bundle() is called, so the controller finds a bundle that has no logo from the
    // start.
    std::filesystem::remove(dir_.path() / "Resources/KestovaLogo.svg");
    // One flat color, so a single pixel at the middle of the view tells that this file was drawn.
    writeFile(dir_.path() / "Resources/StatusBarIcon.svg",
              R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22"><rect width="22" height="22" fill="#ff0000"/></svg>)");
    AboutWindowController about(bundle());
    about.show();
    const QImage image = screenshot(about.window());
    const QRect logo = about.logoView().geometry();
    EXPECT_EQ(image.pixelColor(logo.center()), QColor(Qt::red));
    // The view is 96 x 118 and the icon is square, so the width is the limit: 22 x 22 grows to 96
    // x 96 and leaves 22 of the height free.
    EXPECT_EQ(about.logoView().imageRect().size(), QSize(96, 96)) << "scaled up, proportions kept";
}

TEST_F(AboutWindowControllerTest, Screenshot) {
    AboutWindowController about(bundle());
    about.show();
    const QImage image = screenshot(about.window());
    // The middle of the 520 x 580 window. Checked apart from the golden picture, so a wrong
    // background is named as such.
    EXPECT_EQ(image.pixelColor(260, 290), qColor(PaletteColor::navy));
    EXPECT_TRUE(matchesGolden(image, "menubar/tests/golden/about-window.png"));
}

TEST_F(AboutWindowControllerTest, TheKeyboardReachesTheCrossAndEveryLink) {
    OpenedUrls opened;
    AboutWindowController about(bundle());
    about.show();
    settleEvents();
    EXPECT_EQ(QApplication::focusWidget(), &about.window()) << "no button is focused when the window opens";
    std::vector<QWidget*> expected = {&about.closeButton()};
    for (LinkButton* link : about.linkButtons()) expected.push_back(link);
    // The cross is listed a second time because Tab wraps round after the last link. The loop
    // therefore ends on the cross, which is where the Shift+Tab below starts.
    expected.push_back(&about.closeButton());
    for (QWidget* button : expected) {
        pressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), button);
        if (button == about.linkButtons().front()) {
            // The ring around a link's title, as a keyboard user sees it.
            EXPECT_TRUE(matchesGolden(screenshot(about.window()), "menubar/tests/golden/about-window-keyboard-focus.png"));
        }
    }
    // Shift+Tab back to the last link; Return opens it.
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    pressKey(Qt::Key_Return);
    EXPECT_EQ(opened.urls, QList<QUrl>({QUrl("https://kestova.com/data-processing-agreement/")}));

    // Escape does what the cross does: it closes the window.
    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(about.window().isVisible());
    // Shown again, the focus is where it was; Space on the cross closes too.
    about.show();
    settleEvents();
    // Escape hid the window while the last link had the focus, and hiding keeps it there, so a
    // single Tab now wraps to the cross.
    EXPECT_EQ(QApplication::focusWidget(), about.linkButtons().back());
    pressKey(Qt::Key_Tab);
    // Stops the test on failure: with the focus elsewhere, Space would press another control and
    // the last check would prove nothing.
    ASSERT_EQ(QApplication::focusWidget(), &about.closeButton());
    pressKey(Qt::Key_Space);
    EXPECT_FALSE(about.window().isVisible());
}

TEST_F(AboutWindowControllerTest, ForAssistiveTechnologyADialogOfLabelsAndNamedButtons) {
    AboutWindowController about(bundle());
    about.show();
    settleEvents();
    // Qt creates the interface on request and keeps it in its own cache, so the caller must not
    // delete it.
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(&about.window());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), "About Kestova");
    std::vector<std::pair<QWidget*, QAccessible::Role>> parts = {
        {&about.closeButton(), QAccessible::Button}, {&about.nameLabel(), QAccessible::StaticText},
        {&about.versionLabel(), QAccessible::StaticText}, {&about.logoView(), QAccessible::Graphic}};
    for (LinkButton* link : about.linkButtons()) parts.emplace_back(link, QAccessible::Link);
    for (auto [widget, role] : parts) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        // Comes after the null check because the trace text is itself read through the interface.
        SCOPED_TRACE(accessible->text(QAccessible::Name).toStdString());
        EXPECT_EQ(accessible->role(), role);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
        EXPECT_FALSE(accessible->state().disabled);
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&about.versionLabel())->text(QAccessible::Name), "Version 1.4 (87)");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&about.closeButton())->text(QAccessible::Name), "Close");
}

// Links are links to a screen reader: named by their titles, pressed to open.
TEST_F(AboutWindowControllerTest, ForAssistiveTechnologyTheLegalLinksAreLinks) {
    OpenedUrls opened;
    AboutWindowController about(bundle());
    about.show();
    settleEvents();
    std::vector<std::string> names;
    for (LinkButton* link : about.linkButtons()) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(link);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Link);
        EXPECT_TRUE(accessible->state().linked);
        EXPECT_TRUE(accessible->state().focusable);
        // The value carries the target address, so a screen reader can tell where the link leads
        // as well as its title.
        EXPECT_EQ(accessible->text(QAccessible::Value), link->urlString());
        names.push_back(accessible->text(QAccessible::Name).toStdString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Terms of Service", "Privacy Policy", "HIPAA BAA",
                                               "Data Processing Agreement"}));
    QAccessibleInterface* privacy = QAccessible::queryAccessibleInterface(about.linkButtons()[1]);
    // The press goes through the action interface, as assistive technology does it, with no mouse
    // or key event. The assertion keeps a missing interface from being dereferenced on the next
    // line.
    ASSERT_NE(privacy->actionInterface(), nullptr);
    EXPECT_TRUE(privacy->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    privacy->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(opened.urls, QList<QUrl>({QUrl("https://kestova.com/privacy-policy/")}));
}

// On scaled screens the window is drawn at the screen's own pixels.
TEST_F(AboutWindowControllerTest, ScreenshotsOnScaledScreens) {
    struct Case {
        TestScreen screen;
        const char* file;
        QSize pixels;
    };
    // The pixels are the 520 x 580 window times the scale: 1040 x 1160 at 2, and 650 x 725 at
    // 1.25, which comes out whole on both sides.
    const Case cases[] = {
        {TestScreen::large2x, "about-window-scale-2.png", {1040, 1160}},
        {TestScreen::large125, "about-window-scale-1.25.png", {650, 725}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Placed before the window is built, since the window is to open on this screen. Being
        // declared first, it is also destroyed after the controller.
        MouseOnScreen mouse(c.screen);
        AboutWindowController about(bundle());
        about.show();
        // The logical size is the same at each scale; only the device picture below grows.
        EXPECT_EQ(about.window().size(), QSize(520, 580));
        const QImage image = deviceScreenshot(about.window());
        EXPECT_EQ(image.size(), c.pixels);
        EXPECT_TRUE(matchesGolden(image, std::string("menubar/tests/golden/") + c.file));
    }
}

// At scale 2 on a screen 1000 pixels high the window (1160 pixels high)
// takes the screen's height and scrolls to whatever the keyboard reaches.
TEST_F(AboutWindowControllerTest, OnAScreenTooSmallEveryLinkStaysReachable) {
    MouseOnScreen mouse(TestScreen::short2x);
    AboutWindowController about(bundle());
    about.show();
    settleEvents();
    // 1000 pixels at scale 2 are 500 logical ones, so the height drops from 580 to 500, while the
    // width is 10 more than the usual 520.
    EXPECT_EQ(about.window().size(), QSize(530, 500));
    EXPECT_TRUE(about.window().screen()->availableGeometry().contains(about.window().frameGeometry()));
    std::vector<QWidget*> expected = {&about.closeButton()};
    for (LinkButton* link : about.linkButtons()) expected.push_back(link);
    for (QWidget* button : expected) {
        pressKey(Qt::Key_Tab);
        // Scrolling follows the focus, so visibility is tested after each Tab, and only once the
        // expected control is known to have the focus.
        ASSERT_EQ(QApplication::focusWidget(), button);
        EXPECT_TRUE(shownWhole(*button));
    }
}

#include "AboutWindowControllerTest.moc"
