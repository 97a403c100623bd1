/*
 * Drives a real PermissionsPopupController, built on a throwaway bundle directory, and checks what
 * a user sees, clicks, tabs to and hears from a screen reader. Each test feeds the window
 * snapshots through update, mostly ones PermissionSnapshotBuilder made, then reads the widgets or
 * a screenshot. The window's three callbacks only fill the fixture's tapped_, continues_ and
 * closes_, so a test can tell a reported action from one the window took itself. Tests that depend
 * on layout or focus call show and then settleEvents before they look. Golden images cover the
 * whole picture where single assertions would miss a change.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "permissions/PermissionRowView.h"
#include "permissions/PermissionSnapshotBuilder.h"
#include "permissions/PermissionsPopupController.h"
#include "platform/Bundle.h"
#include "testsupport/TemporaryDirectory.h"
#include "ui/CloseCrossButton.h"
#include "ui/ImageView.h"
#include "ui/KestovaPanel.h"
#include "ui/Palette.h"
#include "ui/PillButton.h"
#include "ui/SeparatorLine.h"
#include "ui/TextLabel.h"
#include "ui/testing/GoldenImage.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::deviceScreenshot;
using kestova::testing::matchesGolden;
using kestova::testing::MouseOnScreen;
using kestova::testing::pressKey;
using kestova::testing::quitApplication;
using kestova::testing::requestWindowSystemClose;
using kestova::testing::screenshot;
using kestova::testing::settleEvents;
using kestova::testing::shownWhole;
using kestova::testing::TemporaryDirectory;
using kestova::testing::TestScreen;
using kestova::testing::writeFile;

namespace {

using Status = SystemAudioAuthorizationState;
// The authorization constants are held as plain ints because that is the type in which the
// fixture's snapshot helper takes the microphone status.
constexpr int authorized = MicrophoneAuthorizationStatus::authorized;
constexpr int notDetermined = MicrophoneAuthorizationStatus::notDetermined;
constexpr int denied = MicrophoneAuthorizationStatus::denied;

// Reads the logo from the source tree, so KESTOVA_SOURCE_DIR has to be defined for this test's
// build. A file that cannot be opened gives an empty string rather than an error; the logo would
// then be missing from the golden images.
std::string bundleLogo() {
    std::ifstream in(std::string(KESTOVA_SOURCE_DIR) + "/bundle/Resources/KestovaLogo.svg");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a picture of the whole window and looks up one point of the child in it, so the result
// includes whatever is painted above or below that child. The mapped point is used directly as an
// image coordinate, which needs a screenshot with one pixel per widget unit.
QRgb pixelAt(QWidget& window, QWidget& child, QPoint local) {
    const QImage image = screenshot(window);
    return image.pixel(child.mapTo(&window, local));
}

QRgb rgbaOf(PaletteColor color) { return qColor(color).rgba(); }

// The microphone row as the flow presents a warning on it.
PermissionSnapshot withMicrophoneWarning(PermissionSnapshot snapshot, MicrophoneWarning warning) {
    // The snapshot came by value, so the caller's copy stays as it was. Warning, title and action
    // kind change together: starting from a granted row, the warning alone would leave it without
    // the title and action that make its button pressable.
    for (auto& row : snapshot.rows) {
        if (row.kind != PermissionKind::microphone) continue;
        row.warning = warning;
        row.buttonTitle = "Open Settings";
        row.actionKind = PermissionActionKind::openSettings;
    }
    return snapshot;
}

// The secure-connection row as the flow shows it with a notice about the ports.
PermissionSnapshot withSecureConnectionText(PermissionSnapshot snapshot, const std::string& text) {
    // Only the description is replaced. The action kind stays, so a granted row keeps its mark and
    // Continue stays available while the notice is shown.
    for (auto& row : snapshot.rows) {
        if (row.kind == PermissionKind::secureConnection) row.description = text;
    }
    return snapshot;
}

}  // namespace

// Gives each test a fresh bundle directory, a window that is not yet shown and empty records of
// what it reported. No snapshot has been applied at this point; tests that need rows in a given
// state call update themselves.
class PermissionsPopupControllerTest : public ::testing::Test {
protected:
    PermissionsPopupControllerTest() {
        // Both files must exist before the Bundle below is built, since its constructor reads
        // Info.json once and keeps the result. A later change to the file would not reach the
        // controller.
        writeFile(dir_.path() / "Info.json", R"({"CFBundleDisplayName":"Kestova"})");
        writeFile(dir_.path() / "Resources/KestovaLogo.svg", bundleLogo());
        controller_ = std::make_unique<PermissionsPopupController>(Bundle(dir_.path()));
        controller_->onPermissionButtonTapped = [this](PermissionKind kind) { tapped_.push_back(kind); };
        controller_->onContinueRequested = [this] { ++continues_; };
        controller_->onCloseRequested = [this] { ++closes_; };
    }

    // The rows exactly as the permission flow builds them.
    PermissionSnapshot snapshot(int microphone, Status systemAudio, bool secure, bool resolving = false) const {
        // A fresh flow state in which only the resolving flag varies. The builder gets its own
        // Bundle on the same directory, so row texts and window use the same display name,
        // "Kestova".
        PermissionFlowState flow;
        flow.isResolvingSystemAudioFallback = resolving;
        return PermissionSnapshotBuilder(Bundle(dir_.path())).buildSnapshot(microphone, systemAudio, flow, secure, false);
    }

    PermissionsPopupController& window() { return *controller_; }
    // Tests keep this reference across several update calls, so a row view has to be changed in
    // place. Rebuilding the rows on update would leave those references dangling.
    PermissionRowView& row(PermissionKind kind) { return controller_->rowView(kind); }
    // Aims at the centre of the button's current rectangle, which follows a row button that
    // shrinks from 204 to 34 wide when granted. The event goes to the widget itself, so a disabled
    // button gets the click too and has to ignore it.
    void click(QAbstractButton& button) { QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center()); }

    // Declared before the controller so that it is destroyed after it: the directory stays in
    // place for as long as the window may read resources from it.
    TemporaryDirectory dir_;
    std::unique_ptr<PermissionsPopupController> controller_;
    std::vector<PermissionKind> tapped_;
    int continues_ = 0;
    int closes_ = 0;
};

TEST_F(PermissionsPopupControllerTest, FixedTextsFontsAndColors) {
    // Shown without any snapshot: the texts, fonts and colors checked here must not depend on the
    // permission state.
    window().show();
    settleEvents();
    struct Case {
        TextLabel* label;
        QString text;
        int pixelSize;
        PaletteColor color;
        int maximumLines;
    };
    const Case cases[] = {
        {&window().titleLabel(), "Enable audio access for telehealth session notes", 24, PaletteColor::lavender, 1},
        {&window().bodyLabel(),
         "Kestova uses audio from your telehealth sessions to draft your clinical notes. Your audio is encrypted and "
         "only used to generate your session notes and insights, after which it is permanently deleted.",
         14, PaletteColor::softWhite, 4},
        {&window().sectionLabel(), "Permissions", 14, PaletteColor::lavender, 1},
        {&window().footerLabel(), QString::fromUtf8("You can open this window again at any time from Kestova's menu: Permissions\u2026"), 14,
         PaletteColor::lavender, 1},
    };
    // Each label is checked against its own nominal size, with the text as trace so that a failure
    // names the label.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(c.label->text(), c.text);
        EXPECT_EQ(c.label->font().weight(), QFont::Thin);
        EXPECT_EQ(c.label->color(), c.color);
        EXPECT_EQ(c.label->maximumLines(), c.maximumLines);
        // A one-line text may only give up size to fit its width.
        EXPECT_LE(c.label->font().pixelSize(), c.pixelSize);
        // At most three pixels may be lost: the 24 pixel title may shrink to 21 and a 14 pixel
        // text to 11, no further.
        EXPECT_GE(c.label->font().pixelSize(), c.pixelSize - 3);
        if (c.maximumLines == 1) {
            // Measures the text in the font the label ended up with. This catches a label that
            // shrank as far as allowed and still would be cut off.
            EXPECT_LE(QFontMetricsF(c.label->font()).horizontalAdvance(c.text), c.label->width());
        }
    }
    // The body may wrap over four lines, so it has no reason to shrink and must keep its exact
    // size, unlike the one-line labels.
    EXPECT_EQ(window().bodyLabel().font().pixelSize(), 14);
    EXPECT_EQ(window().continueButton().text(), "Continue");
    EXPECT_EQ(window().continueButton().font().pixelSize(), 12);
    EXPECT_EQ(window().permissionsTopSeparator().color(), PaletteColor::lavender062);
    for (PermissionKind kind : allPermissionKinds) EXPECT_EQ(row(kind).separator().color(), PaletteColor::lavender062);
}

TEST_F(PermissionsPopupControllerTest, GeometryOfTheMainElements) {
    // With nothing granted all three rows carry full-width buttons, which the row checks below
    // rely on; a granted row's button would be 34 wide.
    window().update(snapshot(notDetermined, Status::unknown, false));
    window().show();
    settleEvents();
    EXPECT_EQ(window().window().size(), QSize(652, 680));
    // The cross sits 22 from the top and right edges, which puts its left edge at 652 - 22 - 28 =
    // 602.
    EXPECT_EQ(window().closeButton().geometry(), QRect(652 - 22 - 28, 22, 28, 28));
    // Continue: 204 x 34 at the right end of the stack, 38 above the bottom.
    EXPECT_EQ(window().continueButton().geometry(), QRect(652 - 58 - 204, 680 - 38 - 34, 204, 34));
    // The stack spans 60 from the left to 58 from the right.
    for (QWidget* element : std::initializer_list<QWidget*>{&window().titleLabel(), &window().bodyLabel(),
                                                            &window().permissionsTopSeparator(),
                                                            &window().footerLabel()}) {
        EXPECT_EQ(element->x(), 60);
        EXPECT_EQ(element->width(), 534);
    }
    const QRect logo = window().logoView().geometry();
    EXPECT_EQ(logo.top(), 50);
    EXPECT_EQ(logo.width(), 84);
    // The height may vary between 72 and 108 because it follows from the logo's own proportions at
    // a fixed width of 84; the title's position below is therefore taken from the measured logo.
    EXPECT_GE(logo.height(), 72);
    EXPECT_LE(logo.height(), 108);
    // QRect::center rounds down for an even width. Centred in the stack, the logo covers columns
    // 285 to 368, whose middle 326.5 becomes 326, hence the - 1 after 60 + 267.
    EXPECT_EQ(logo.center().x(), 60 + 534 / 2 - 1);
    // QRect::bottom is the last row inside the rectangle, so + 1 gives the first free row and the
    // gap to the title is exactly 48. The row checks below use the same + 1.
    EXPECT_EQ(window().titleLabel().y(), logo.bottom() + 1 + 48);

    // Carries the lower edge from one element to the next, starting at the separator above the
    // rows. The loop therefore also checks that the rows stand in the order of allPermissionKinds.
    int previousBottom = window().permissionsTopSeparator().geometry().bottom();
    for (PermissionKind kind : allPermissionKinds) {
        SCOPED_TRACE(std::string(toString(kind)));
        PermissionRowView& view = row(kind);
        const QRect rowRect = view.geometry();
        EXPECT_EQ(rowRect.top(), previousBottom + 1) << "rows follow each other without spacing";
        EXPECT_EQ(rowRect.x(), 60);
        EXPECT_EQ(rowRect.width(), 534);
        // Text 310 and action box 204 add up to 514 and leave 20 of the row's 534 free. The text
        // width is fixed, so a longer description has to wrap and cannot push the button aside.
        EXPECT_EQ(view.textLabel().width(), 310);
        EXPECT_EQ(view.actionContainer().size(), QSize(204, 34));
        // 533 is the last column of a 534 wide row. Child geometry is relative to the row, so the
        // row's own x of 60 does not count here.
        EXPECT_EQ(view.actionContainer().geometry().right(), 533);
        EXPECT_EQ(view.actionButton().geometry(), QRect(0, 0, 204, 34));
        EXPECT_EQ(view.separator().geometry().bottom(), rowRect.height() - 1) << "the separator closes the row";
        EXPECT_EQ(view.separator().width(), 534);
        previousBottom = rowRect.bottom();
    }
    // After the loop previousBottom belongs to the last row, and the footer starts 14 below it.
    EXPECT_EQ(window().footerLabel().y(), previousBottom + 1 + 14);
}

TEST_F(PermissionsPopupControllerTest, RowsShowTheirStateAndReportOnlyPressableClicks) {
    // Microphone denied (Open Settings), system audio resolving, secure connection granted.
    window().update(snapshot(denied, Status::unknown, true, /*resolving=*/true));
    window().show();
    settleEvents();

    PermissionRowView& microphone = row(PermissionKind::microphone);
    EXPECT_EQ(microphone.textLabel().text(), "Allow Kestova to capture your voice through your microphone");
    EXPECT_EQ(microphone.textLabel().color(), PaletteColor::softWhite);
    EXPECT_EQ(microphone.actionButton().text(), "Open Settings");
    EXPECT_EQ(microphone.actionButton().background(), PaletteColor::lavender);
    EXPECT_EQ(microphone.actionButton().titleColor(), PaletteColor::ink);
    EXPECT_TRUE(microphone.actionButton().isEnabled());
    // The background property alone does not prove that anything was painted. The sample lies 3
    // below the top of a 34 high button, where the fill is expected and not the title.
    EXPECT_EQ(pixelAt(window().window(), microphone.actionButton(), {100, 3}), rgbaOf(PaletteColor::lavender));

    PermissionRowView& systemAudio = row(PermissionKind::systemAudio);
    EXPECT_EQ(systemAudio.actionButton().text(), "Resolving Permissions...");
    EXPECT_FALSE(systemAudio.actionButton().isEnabled());
    EXPECT_EQ(systemAudio.actionButton().background(), PaletteColor::lavender055);
    EXPECT_EQ(systemAudio.actionButton().titleColor(), PaletteColor::paleWhite);
    // The row has to agree with its button: it is disabled and it also says that it takes no
    // action.
    EXPECT_FALSE(systemAudio.allowsAction());

    PermissionRowView& secure = row(PermissionKind::secureConnection);
    EXPECT_EQ(secure.textLabel().text(), "Allow Kestova to communicate securely with Kestova in your browser");
    EXPECT_EQ(secure.textLabel().color(), PaletteColor::lavender07);
    EXPECT_TRUE(secure.actionButton().text().isEmpty());
    EXPECT_FALSE(secure.actionButton().image().isNull()) << "the granted mark";
    EXPECT_EQ(secure.actionButton().accessibleName(), "Secure Connection: Granted");
    // The accessible name joins the permission's name with the button's title, or with "Granted"
    // when only a mark is drawn. "Open Settings" alone would not tell a listener which row it
    // belongs to; the row's text follows as the description.
    EXPECT_EQ(microphone.actionButton().accessibleName(), "Microphone: Open Settings");
    EXPECT_EQ(microphone.actionButton().accessibleDescription(), microphone.textLabel().text());
    // The mark moves to the right end of its 204 wide box: x is 204 - 34 = 170.
    EXPECT_EQ(secure.actionButton().geometry(), QRect(204 - 34, 0, 34, 34)) << "34 wide at the box's right edge";
    // Granted is not the same as disabled. The button stays enabled, which keeps it reachable by
    // keyboard, and has no background of its own; the click below shows that it still reports
    // nothing.
    EXPECT_TRUE(secure.actionButton().isEnabled());
    EXPECT_FALSE(secure.actionButton().background());
    // Column 17 is the middle of the 34 wide mark and row 4 lies near its top, so the sample hits
    // the disc and not the sign drawn in its centre.
    EXPECT_EQ(pixelAt(window().window(), secure.actionButton(), {17, 4}), rgbaOf(PaletteColor::lavender))
        << "the mark's disc";

    // All three are clicked in turn and only the first may leave an entry. The disabled row and
    // the granted row stay silent for different reasons, so both are tried.
    click(microphone.actionButton());
    click(systemAudio.actionButton());
    click(secure.actionButton());
    EXPECT_EQ(tapped_, std::vector<PermissionKind>{PermissionKind::microphone})
        << "the disabled and the granted rows report nothing";
}

TEST_F(PermissionsPopupControllerTest, AMicrophoneWarningRowSaysWhatToDoAndItsButtonIsPressable) {
    // The permission itself is authorized here. The warning must win over the granted look, or the
    // user would see a mark beside a microphone that records nothing.
    window().update(withMicrophoneWarning(snapshot(authorized, Status::granted, true), MicrophoneWarning::silent));
    window().show();
    settleEvents();
    PermissionRowView& microphone = row(PermissionKind::microphone);
    EXPECT_EQ(microphone.textLabel().text(), "Your microphone records only silence. Check it in your sound settings.");
    EXPECT_EQ(microphone.textLabel().color(), PaletteColor::softWhite);
    EXPECT_EQ(microphone.actionButton().text(), "Open Settings");
    EXPECT_TRUE(microphone.actionButton().image().isNull()) << "no granted mark";
    EXPECT_EQ(microphone.actionButton().geometry().width(), 204);
    EXPECT_EQ(pixelAt(window().window(), microphone.actionButton(), {100, 3}), rgbaOf(PaletteColor::lavender));
    click(microphone.actionButton());
    EXPECT_EQ(tapped_, std::vector<PermissionKind>{PermissionKind::microphone});
    EXPECT_TRUE(window().continueButton().isEnabled()) << "nothing is missing: Continue stays";

    // Cleared: the granted row again.
    window().update(snapshot(authorized, Status::granted, true));
    settleEvents();
    EXPECT_EQ(microphone.textLabel().text(), "Allow Kestova to capture your voice through your microphone");
    EXPECT_FALSE(microphone.actionButton().image().isNull());
    click(microphone.actionButton());
    // Still the one entry from the warning row; the click on the granted mark added none.
    EXPECT_EQ(tapped_.size(), 1u);
}

TEST_F(PermissionsPopupControllerTest, EveryPressableRowReportsItsOwnKind) {
    window().update(snapshot(notDetermined, Status::unknown, false));
    window().show();
    // Clicks all rows before looking at the record, so a callback wired to the wrong kind, or one
    // that reports twice, shows up as a wrong sequence.
    for (PermissionKind kind : allPermissionKinds) click(row(kind).actionButton());
    EXPECT_EQ(tapped_, std::vector<PermissionKind>(allPermissionKinds.begin(), allPermissionKinds.end()));
    EXPECT_EQ(row(PermissionKind::microphone).actionButton().text(), "Enable Microphone");
    EXPECT_EQ(row(PermissionKind::systemAudio).actionButton().text(), "Enable System Audio");
    EXPECT_EQ(row(PermissionKind::secureConnection).actionButton().text(), "Enable Secure Connection");

    // Without a callback a click is skipped.
    controller_->onPermissionButtonTapped = nullptr;
    click(row(PermissionKind::microphone).actionButton());
    EXPECT_EQ(tapped_.size(), 3u);
}

TEST_F(PermissionsPopupControllerTest, RowWithoutATitleShowsAnEmptyButton) {
    PermissionSnapshot untitled = snapshot(notDetermined, Status::unknown, false);
    // The title is optional in a snapshot. Without one the button keeps its full width of 204 and
    // stays enabled, which tells it apart from a granted row: that has no text either but is 34
    // wide and carries a mark.
    untitled.rows[0].buttonTitle.reset();
    window().update(untitled);
    EXPECT_TRUE(row(PermissionKind::microphone).actionButton().text().isEmpty());
    EXPECT_TRUE(row(PermissionKind::microphone).actionButton().isEnabled());
    EXPECT_EQ(row(PermissionKind::microphone).actionButton().width(), 204);
}

TEST_F(PermissionsPopupControllerTest, ContinueFollowsWhetherEveryRowIsGranted) {
    window().show();
    // Checks the state, both colors and a painted pixel together, so a Continue that is enabled
    // but still drawn in the disabled color is caught.
    auto expectContinue = [&](bool enabled) {
        PillButton& button = window().continueButton();
        EXPECT_EQ(button.isEnabled(), enabled);
        EXPECT_EQ(button.background(), enabled ? PaletteColor::amber : PaletteColor::olive);
        EXPECT_EQ(button.titleColor(), enabled ? PaletteColor::ink : PaletteColor::ink095);
        EXPECT_EQ(pixelAt(window().window(), button, {100, 3}),
                  rgbaOf(enabled ? PaletteColor::amber : PaletteColor::olive));
    };
    {
        SCOPED_TRACE("before any snapshot");
        // Without a snapshot nothing is known to be granted, so Continue has to start disabled.
        expectContinue(false);
    }
    // One missing permission is enough to hold Continue back, even though the other two are
    // granted.
    window().update(snapshot(authorized, Status::granted, false));
    {
        SCOPED_TRACE("two of three");
        expectContinue(false);
        click(window().continueButton());
        EXPECT_EQ(continues_, 0) << "a disabled Continue reports nothing";
    }
    window().update(snapshot(authorized, Status::granted, true));
    {
        SCOPED_TRACE("all granted");
        expectContinue(true);
        click(window().continueButton());
        EXPECT_EQ(continues_, 1);
    }
    // Continue is decided anew from each snapshot. Having been enabled once does not keep it
    // enabled when system audio is denied later.
    window().update(snapshot(authorized, Status::denied, true));
    {
        SCOPED_TRACE("a row regressed");
        expectContinue(false);
    }
}

TEST_F(PermissionsPopupControllerTest, CloseIsReportedAndTheWindowStaysUntilTheFlowHidesIt) {
    window().show();
    // Kept for the whole test, so the later address comparison can show that hide and show reuse
    // the window and do not create a new one.
    KestovaPanel& panel = window().window();
    click(window().closeButton());
    EXPECT_EQ(closes_, 1);
    EXPECT_TRUE(panel.isVisible()) << "the close button only reports";

    // False means the close event was refused. Both ways of closing go through onCloseRequested,
    // so the count rises to 2 while only the flow decides when to hide.
    EXPECT_FALSE(requestWindowSystemClose(panel)) << "the window system's close is reported and refused";
    EXPECT_EQ(closes_, 2);
    EXPECT_TRUE(panel.isVisible());

    window().hide();
    EXPECT_FALSE(panel.isVisible());
    window().show();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(&window().window(), &panel) << "the same window again";

    // The refusal must not depend on a callback being set; otherwise the window could vanish
    // without the flow knowing about it.
    controller_->onCloseRequested = nullptr;
    EXPECT_FALSE(requestWindowSystemClose(panel)) << "without a callback it still stays open";
}

TEST_F(PermissionsPopupControllerTest, AnOpenWindowDoesNotStopTheApplicationFromQuitting) {
    window().show();
    // The panel refuses closes from the window system, and that refusal must not hold up the
    // application's own quit. The exit code 0 shows that the quit went through with the window
    // still open.
    EXPECT_EQ(quitApplication(), 0);
    EXPECT_EQ(closes_, 0) << "quitting is no close request of the user";
}

TEST_F(PermissionsPopupControllerTest, UpdateWhileHiddenIsShownAtTheNextShow) {
    const auto missing = snapshot(notDetermined, Status::unknown, false);
    const auto granted = snapshot(authorized, Status::granted, true);
    // Two updates in a row while hidden: the second must replace the first completely, and neither
    // may show the window by itself. The next show then presents the latest state without another
    // update.
    window().update(missing);
    window().update(granted);
    EXPECT_FALSE(window().window().isVisible());
    EXPECT_EQ(window().latestSnapshot(), granted);
    window().show();
    EXPECT_TRUE(window().continueButton().isEnabled());
    EXPECT_FALSE(row(PermissionKind::microphone).actionButton().image().isNull());
}

// Golden screenshots of the window's main states.
TEST_F(PermissionsPopupControllerTest, Screenshots) {
    struct Case {
        const char* file;
        PermissionSnapshot snapshot;
    };
    const Case cases[] = {
        {"permissions-window-nothing-granted.png", snapshot(notDetermined, Status::unknown, false)},
        {"permissions-window-mixed.png", snapshot(denied, Status::unknown, true, /*resolving=*/true)},
        {"permissions-window-all-granted.png", snapshot(authorized, Status::granted, true)},
        {"permissions-window-microphone-muted.png", withMicrophoneWarning(snapshot(authorized, Status::granted, true),
                                                                          MicrophoneWarning::muted)},
        {"permissions-window-no-microphone.png", withMicrophoneWarning(snapshot(authorized, Status::granted, true),
                                                                       MicrophoneWarning::noMicrophone)},
        {"permissions-window-held-port.png",
         withSecureConnectionText(snapshot(authorized, Status::granted, true),
                                  "Waiting for port 17778, held by user mallory. Kestova tries again in 4 s.")},
        {"permissions-window-held-loopback-address.png",
         withSecureConnectionText(snapshot(authorized, Status::granted, true),
                                  "Port 17777 on ::1 is held by user mallory: the browser may not reach Kestova.")},
    };
    // The window is shown once and then updated from case to case, so each picture also proves
    // that nothing is left over from the one before. A warning from the muted case, for example,
    // would spoil the held-port image.
    window().show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        window().update(c.snapshot);
        EXPECT_TRUE(matchesGolden(screenshot(window().window()), std::string("permissions/tests/golden/") + c.file));
    }
}

TEST_F(PermissionsPopupControllerTest, TheKeyboardReachesEveryPressableButtonInReadingOrder) {
    // Microphone denied (Open Settings), system audio resolving (disabled), secure connection granted.
    window().update(snapshot(denied, Status::unknown, true, /*resolving=*/true));
    window().show();
    settleEvents();
    QWidget* close = &window().closeButton();
    QWidget* openSettings = &row(PermissionKind::microphone).actionButton();
    QWidget* grantedMark = &row(PermissionKind::secureConnection).actionButton();
    EXPECT_EQ(QApplication::focusWidget(), &window().window()) << "no button is focused when the window opens";

    // Resolving and the disabled Continue are skipped.
    for (QWidget* expected : {close, openSettings, grantedMark, close}) {
        pressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
    // Focus is on the cross again, so going backwards wraps to the last reachable button, the
    // granted mark. The focus is asserted, not just expected, since the key that follows would
    // otherwise go to another control.
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), grantedMark);
    pressKey(Qt::Key_Space);
    EXPECT_TRUE(tapped_.empty()) << "the granted mark reports nothing";
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), openSettings);
    // Return has to press a focused button just as Space does, and the report is the same as for a
    // mouse click.
    pressKey(Qt::Key_Return);
    EXPECT_EQ(tapped_, std::vector<PermissionKind>{PermissionKind::microphone});

    // Escape is the close button: reported, and the window stays until the flow hides it.
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(closes_, 1);
    EXPECT_TRUE(window().window().isVisible());
}

// Enter on a row's button starts its work: the keyboard goes on to the next
// control that takes a press, never back to the cross.
TEST_F(PermissionsPopupControllerTest, AfterEnterOnAnEnableButtonTheKeyboardMovesOnToTheNextControl) {
    window().update(snapshot(notDetermined, Status::unknown, false));
    window().show();
    settleEvents();
    QWidget* secure = &row(PermissionKind::secureConnection).actionButton();
    // With nothing granted each row is reachable, so four Tabs pass the cross, the microphone and
    // system audio and end on the secure connection.
    for (int tab = 0; tab < 4; ++tab) pressKey(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), secure);
    pressKey(Qt::Key_Return);
    EXPECT_EQ(tapped_, std::vector<PermissionKind>{PermissionKind::secureConnection});

    // While its work runs the row is disabled; Continue is not ready yet.
    auto working = snapshot(notDetermined, Status::unknown, false);
    working.rows[2].buttonTitle = "Resolving Permissions...";
    working.rows[2].actionKind = PermissionActionKind::disabled;
    window().update(working);
    settleEvents();
    EXPECT_EQ(QApplication::focusWidget(), &window().window()) << "the panel holds the keyboard, not the cross";
    // The secure connection is ready: nothing after it but Continue, still disabled.
    window().update(snapshot(notDetermined, Status::unknown, true));
    EXPECT_EQ(QApplication::focusWidget(), &window().window());
    pressKey(Qt::Key_Return);
    EXPECT_EQ(closes_, 0) << "a second Enter closes nothing";

    // Everything granted at once from the microphone's row: on to Continue.
    window().update(snapshot(notDetermined, Status::granted, true));
    pressKey(Qt::Key_Tab);
    pressKey(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &row(PermissionKind::microphone).actionButton());
    // No later row takes a press, so the focus passes over the granted marks to Continue. A
    // disabled widget cannot take focus, so Continue has to be enabled before the focus is moved
    // within this one update.
    window().update(snapshot(authorized, Status::granted, true));
    EXPECT_EQ(QApplication::focusWidget(), &window().continueButton());
    pressKey(Qt::Key_Return);
    EXPECT_EQ(continues_, 1);
    EXPECT_EQ(closes_, 0);
}

TEST_F(PermissionsPopupControllerTest, AGrantedRowHandsTheKeyboardToTheNextRowThatTakesAPress) {
    window().update(snapshot(notDetermined, Status::unknown, false));
    window().show();
    settleEvents();
    pressKey(Qt::Key_Tab);
    pressKey(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &row(PermissionKind::microphone).actionButton());
    pressKey(Qt::Key_Return);
    // The focused row turns into a granted mark, which could keep the focus but would do nothing
    // on Enter. The keyboard goes to the next row that still has work to do.
    window().update(snapshot(authorized, Status::unknown, false));
    EXPECT_EQ(QApplication::focusWidget(), &row(PermissionKind::systemAudio).actionButton());
    // A row that changes while another control holds the keyboard moves nothing.
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), &window().closeButton());
    // Here system audio becomes granted while the cross has the focus. Moving the focus now would
    // pull the keyboard away from what the user is doing.
    window().update(snapshot(authorized, Status::granted, false));
    EXPECT_EQ(QApplication::focusWidget(), &window().closeButton());
}

TEST_F(PermissionsPopupControllerTest, ContinueIsPressedFromTheKeyboardOnceEverythingIsGranted) {
    window().update(snapshot(authorized, Status::granted, true));
    window().show();
    settleEvents();
    // The expected order is the cross, the rows from top to bottom, then Continue. Granted marks
    // are included, so their state can be read out although they take no press.
    std::vector<QWidget*> expected = {&window().closeButton()};
    for (PermissionKind kind : allPermissionKinds) expected.push_back(&row(kind).actionButton());
    expected.push_back(&window().continueButton());
    for (QWidget* button : expected) {
        pressKey(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), button);
    }
    // The ring around Continue, as a keyboard user sees it.
    EXPECT_TRUE(matchesGolden(screenshot(window().window()), "permissions/tests/golden/permissions-window-keyboard-focus.png"));
    // Return and Space must each press Continue once, and the first press must not disable it or
    // take its focus, or the second would not count.
    pressKey(Qt::Key_Return);
    pressKey(Qt::Key_Space);
    EXPECT_EQ(continues_, 2);
}

TEST_F(PermissionsPopupControllerTest, ForAssistiveTechnologyADialogOfLabelsAndNamedButtons) {
    window().update(snapshot(denied, Status::unknown, true, /*resolving=*/true));
    window().show();
    settleEvents();
    // Qt may return no interface for a widget, so the pointer is asserted before use; going on
    // with null would crash the test run.
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(&window().window());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), "Kestova Permissions");
    struct Case {
        QWidget* widget;
        QAccessible::Role role;
        QString name;
        bool enabled;
    };
    // Covers a pressable, a disabled and a granted row button as well as plain labels and the
    // logo. The two label names are compared with the label's own text, since what is read out
    // should be what is shown.
    const Case cases[] = {
        {&window().closeButton(), QAccessible::Button, "Close", true},
        {&row(PermissionKind::microphone).actionButton(), QAccessible::Button, "Microphone: Open Settings", true},
        {&row(PermissionKind::systemAudio).actionButton(), QAccessible::Button, "System Audio: Resolving Permissions...",
         false},
        {&row(PermissionKind::secureConnection).actionButton(), QAccessible::Button, "Secure Connection: Granted", true},
        {&window().continueButton(), QAccessible::Button, "Continue", false},
        {&window().titleLabel(), QAccessible::StaticText, window().titleLabel().text(), true},
        {&row(PermissionKind::microphone).textLabel(), QAccessible::StaticText,
         row(PermissionKind::microphone).textLabel().text(), true},
        {&window().logoView(), QAccessible::Graphic, "Kestova", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), c.role);
        EXPECT_EQ(accessible->text(QAccessible::Name), c.name);
        // The disabled state must reach assistive technology too, or a listener would be offered a
        // button that does not react.
        EXPECT_EQ(!accessible->state().disabled, c.enabled);
    }
}

// On scaled screens the window is drawn at the screen's own pixels: text,
// the logo's SVG, the drawn cross and marks stay sharp.
TEST_F(PermissionsPopupControllerTest, ScreenshotsOnScaledScreens) {
    struct Case {
        TestScreen screen;
        const char* file;
        QSize pixels;
    };
    // The expected sizes are the 652 x 680 window times the scale: 1304 x 1360 at 2 and 815 x 850
    // at 1.25.
    const Case cases[] = {
        {TestScreen::large2x, "permissions-window-scale-2.png", {1304, 1360}},
        {TestScreen::large125, "permissions-window-scale-1.25.png", {815, 850}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The mouse is placed before the window is built and shown, because the window is to open
        // on the screen the mouse is on. A new controller for each case keeps the previous screen
        // from having any influence.
        MouseOnScreen mouse(c.screen);
        PermissionsPopupController controller{Bundle(dir_.path())};
        controller.update(snapshot(denied, Status::unknown, true, /*resolving=*/true));
        controller.show();
        EXPECT_EQ(controller.window().size(), QSize(652, 680)) << "it fits: the same window, only sharper";
        const QImage image = deviceScreenshot(controller.window());
        // The image is taken in device pixels. A picture drawn at scale 1 would be too small here,
        // and one merely stretched to this size would fail the golden comparison.
        EXPECT_EQ(image.size(), c.pixels);
        EXPECT_TRUE(matchesGolden(image, std::string("permissions/tests/golden/") + c.file));
    }
}

// At scale 2 on a screen 1000 pixels high the window (1360 pixels high)
// takes the screen's height and scrolls.
TEST_F(PermissionsPopupControllerTest, OnAScreenTooSmallEveryButtonStaysReachable) {
    // Has to come before show, so that the window is sized for the short screen when it opens.
    MouseOnScreen mouse(TestScreen::short2x);
    window().update(snapshot(authorized, Status::granted, true));
    window().show();
    settleEvents();
    KestovaPanel& panel = window().window();
    // 1000 screen pixels at scale 2 are 500 units, less than the 680 the content needs. The panel
    // is also 10 wider than the usual 652.
    EXPECT_EQ(panel.size(), QSize(662, 500));
    EXPECT_TRUE(panel.screen()->availableGeometry().contains(panel.frameGeometry()));
    EXPECT_FALSE(shownWhole(window().continueButton())) << "Continue starts below the bottom edge";

    // All rows are granted, so each button including Continue takes focus. After each Tab the
    // focused button must be scrolled fully into view, or a keyboard user would press something
    // they cannot see.
    std::vector<QWidget*> expected = {&window().closeButton()};
    for (PermissionKind kind : allPermissionKinds) expected.push_back(&row(kind).actionButton());
    expected.push_back(&window().continueButton());
    for (QWidget* button : expected) {
        pressKey(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), button);
        EXPECT_TRUE(shownWhole(*button)) << button->accessibleName().toStdString();
    }
    EXPECT_TRUE(matchesGolden(deviceScreenshot(panel), "permissions/tests/golden/permissions-window-short-screen-2x.png"));
    pressKey(Qt::Key_Return);
    EXPECT_EQ(continues_, 1);

    // A disabled Continue takes no focus; the mouse scrolls down to it.
    window().update(snapshot(authorized, Status::granted, false));
    ASSERT_FALSE(window().continueButton().isEnabled());
    QScrollBar* bar = panel.scrollArea().verticalScrollBar();
    // Scrolled to the very end, Continue must be fully visible, and the secure connection's button
    // above it must still fit in the same view.
    bar->setValue(bar->maximum());
    settleEvents();
    EXPECT_TRUE(shownWhole(window().continueButton()));
    EXPECT_TRUE(shownWhole(row(PermissionKind::secureConnection).actionButton()));
}
