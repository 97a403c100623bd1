/*
 * Tests the smaller building blocks of the windows one at a time: the thin font, text labels, pill
 * and close buttons, and the lookup and fitting of named images. Drawing is checked by taking a
 * screenshot and reading pixels at points chosen from the widget's size, while text is measured
 * with the label's own font, so the limits follow the font in use. The widgets stand alone without
 * a panel, and keys and clicks are sent straight to them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QKeyEvent>
#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "platform/Bundle.h"
#include "testsupport/TemporaryDirectory.h"
#include "ui/CloseCrossButton.h"
#include "ui/DrawnImages.h"
#include "ui/ImageView.h"
#include "ui/NamedImage.h"
#include "ui/Palette.h"
#include "ui/PillButton.h"
#include "ui/TextLabel.h"
#include "ui/ThinFont.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::screenshot;
using kestova::testing::TemporaryDirectory;
using kestova::testing::writeFile;

TEST(ThinFontTest, ApplicationFamilyThinWeightPixelSized) {
    const QFont font = thinFont(14);
    EXPECT_EQ(font.family(), QStringLiteral("DejaVu Sans"));
    // QFont gives back what was asked for, even if the family has no such weight; only QFontInfo
    // below tells which face is really used.
    EXPECT_EQ(font.weight(), QFont::Thin);
    EXPECT_EQ(font.pixelSize(), 14);
    // DejaVu's lightest face is what Qt resolves the thin weight to.
    EXPECT_EQ(QFontInfo(font).styleName(), QStringLiteral("ExtraLight"));
}

TEST(TextLabelTest, WrappingLabelStopsAtItsLineLimit) {
    TextLabel label(QString("word ").repeated(200), 14, PaletteColor::softWhite, 2);
    // Rounded up because a label's height is in whole pixels while the line spacing may be a
    // fraction.
    const int lineSpacing = int(std::ceil(QFontMetricsF(label.font()).lineSpacing()));
    EXPECT_LE(label.heightForWidth(300), 2 * lineSpacing);
    // More than one line, so the text really wraps and is not merely cut to a single line.
    EXPECT_GT(label.heightForWidth(300), lineSpacing);

    TextLabel shortLabel("two words", 14, PaletteColor::softWhite, 4);
    // The limit of 4 is a maximum: a short text does not reserve the unused lines.
    EXPECT_LE(shortLabel.heightForWidth(300), lineSpacing);
    EXPECT_EQ(shortLabel.palette().color(QPalette::WindowText), qColor(PaletteColor::softWhite));
}

TEST(TextLabelTest, OneLineLabelShrinksItsFontUntilTheTextFits) {
    const QString text = "Enable audio access for telehealth session notes";
    struct Case {
        int width;
        bool shrinks;
    };
    for (auto c : {Case{900, true}, Case{534, true}, Case{300, true}, Case{300, false}}) {
        SCOPED_TRACE(c.width);
        TextLabel label(text, 24, PaletteColor::lavender, 1);
        label.setShrinksToFitWidth(c.shrinks);
        label.resize(c.width, 40);
        // A hidden widget gets its resize event only when it is shown, so a font fitted to the new
        // width can be relied on from here.
        label.show();
        if (!c.shrinks) {
            EXPECT_EQ(label.font().pixelSize(), 24);
            continue;
        }
        EXPECT_LE(QFontMetricsF(label.font()).horizontalAdvance(text), c.width);
        if (c.width >= 900) {
            EXPECT_EQ(label.font().pixelSize(), 24);
        }
        // The largest size that fits: one pixel more would not.
        QFont larger = label.font();
        larger.setPixelSize(label.font().pixelSize() + 1);
        // At 24 the starting size is the upper bound, so a larger font might fit too; the check
        // makes sense only after shrinking.
        if (label.font().pixelSize() < 24) {
            EXPECT_GT(QFontMetricsF(larger).horizontalAdvance(text), c.width);
        }
    }
}

TEST(PillButtonTest, DrawsItsBackgroundAndTitleInTheColorsItIsGiven) {
    PillButton button("Go");
    button.setFixedSize(204, 34);
    button.setBackground(PaletteColor::amber);
    button.setTitleColor(PaletteColor::ink);
    QImage image = screenshot(button);
    const QRgb amber = qColor(PaletteColor::amber).rgba();
    // In the middle but only 4 from the top, above the title, so plain background is read.
    EXPECT_EQ(image.pixel(100, 4), amber);
    // The rounded ends leave the corners unpainted.
    EXPECT_NE(image.pixel(0, 0), amber);
    bool inkFound = false;
    for (int x = 90; x < 115 && !inkFound; ++x) {
        // Searches around the center (102, 17) because the exact place of the strokes depends on
        // the font. Ink has a red of 36 and amber 250, so below 120 a pixel is mostly ink.
        for (int y = 10; y < 24 && !inkFound; ++y) inkFound = image.pixelColor(x, y).red() < 120;
    }
    EXPECT_TRUE(inkFound) << "the title is drawn in ink";

    button.setBackground(std::nullopt);
    // The title goes too, so that a stroke of ink at the point read below cannot hide a background
    // that is still drawn.
    button.setText({});
    button.setImageSource(nullptr);
    image = screenshot(button);
    EXPECT_NE(image.pixel(100, 17), amber) << "no background: none drawn";
}

TEST(PillButtonTest, DrawsItsImageAtTheLeadingEdgeForTheScreensPixelRatio) {
    PillButton button;
    button.setFixedSize(34, 34);
    std::vector<qreal> askedRatios;
    button.setImageSource([&](qreal ratio) {
        askedRatios.push_back(ratio);
        QPixmap pixmap(int(10 * ratio), int(10 * ratio));
        // Keeps the image 10 x 10 in logical pixels whatever the ratio, so the points below hold
        // on any screen.
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::red);
        return pixmap;
    });
    EXPECT_TRUE(button.hasImage());
    const QImage image = screenshot(button);
    ASSERT_FALSE(askedRatios.empty());
    // The latest request counts, as the button may be painted more than once. It is asked for the
    // ratio of its screen, although the screenshot itself has ratio 1.
    EXPECT_EQ(askedRatios.back(), button.devicePixelRatioF());
    // An image 10 high centered in 34 covers y from 12 to 22, so 17 is inside it and the 5 below
    // is above it.
    EXPECT_EQ(image.pixelColor(5, 17), QColor(Qt::red)) << "leading, vertically centered";
    EXPECT_NE(image.pixelColor(5, 5), QColor(Qt::red));
}

TEST(CloseCrossButtonTest, FixedSizeNamedCloseTakenByTabAndReportsClicks) {
    CloseCrossButton button;
    EXPECT_EQ(button.size(), QSize(28, 28));
    EXPECT_EQ(button.focusPolicy(), Qt::TabFocus) << "Tab reaches it; a click does not focus it";
    EXPECT_EQ(button.accessibleName(), "Close");
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    const QImage image = screenshot(button);
    EXPECT_EQ(image.pixel(14, 14), qColor(PaletteColor::lavender).rgba()) << "the cross is drawn centered";
}

TEST(PanelButtonTest, SpaceEnterAndReturnPressAnEnabledButtonOnce) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool enabled;
        int clicks;
    };
    // Keypad Enter arrives with a modifier of its own, which must not count as one held down by
    // the user, while Ctrl must.
    const Case cases[] = {
        {"Space", Qt::Key_Space, Qt::NoModifier, true, 1},
        {"Return", Qt::Key_Return, Qt::NoModifier, true, 1},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true, 1},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, true, 0},
        {"a letter", Qt::Key_A, Qt::NoModifier, true, 0},
        {"Space on a disabled button", Qt::Key_Space, Qt::NoModifier, false, 0},
        {"Return on a disabled button", Qt::Key_Return, Qt::NoModifier, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PillButton button("Go");
        button.setEnabled(c.enabled);
        int clicks = 0;
        QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
        // A press and a release, sent to the button itself, so no window or focus is needed.
        // Counting after both shows that the pair makes one click, whichever of the two triggers
        // it.
        QTest::keyClick(&button, c.key, c.modifiers);
        EXPECT_EQ(clicks, c.clicks);
        // Picks the plain Return row only; Ctrl+Return expects no click and keypad Enter is a
        // different key.
        if (c.key == Qt::Key_Return && c.enabled && c.clicks == 1) {
            // A held key repeats; the button is pressed once.
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), /*autorep=*/true);
            QApplication::sendEvent(&button, &repeat);
            EXPECT_EQ(clicks, 1);
        }
    }
}

TEST(PanelButtonTest, TheFocusRingFollowsTheVisibleShape) {
    PillButton pill("Go");
    pill.setFixedSize(204, 34);
    pill.setBackground(PaletteColor::lavender);
    EXPECT_EQ(pill.focusRingRect(), QRectF(0, 0, 204, 34));
    // Half the height of 34, which makes the ends full half circles.
    EXPECT_EQ(pill.focusRingRadius(), 17);

    // Only the granted mark's disc: a circle around the image.
    PillButton mark;
    mark.setFixedSize(34, 34);
    mark.setImageSource([](qreal ratio) { return drawnGrantedMark(34, ratio); });
    EXPECT_EQ(mark.focusRingRect(), QRectF(0, 0, 34, 34));
    // Half of the image's side, so the ring is a circle although the button has no background to
    // follow.
    EXPECT_EQ(mark.focusRingRadius(), 17);

    CloseCrossButton cross;
    EXPECT_EQ(cross.focusRingRect(), QRectF(0, 0, 28, 28));
    EXPECT_EQ(cross.focusRingRadius(), 14);
}

TEST(NamedImageTest, SvgThenPngThenAbsentAndTheLogoFallsBack) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "Info.json", "{}");
    Bundle bundle(dir.path());
    EXPECT_FALSE(namedImage(bundle, "KestovaLogo"));

    writeFile(dir.path() / "Resources/KestovaLogo.svg", "not an svg");
    // The broken file stays in place for the next step, so logoImage has to pass over it and not
    // just over a missing one.
    EXPECT_FALSE(namedImage(bundle, "KestovaLogo")) << "an unreadable SVG is no image";

    QImage square(8, 8, QImage::Format_ARGB32);
    square.fill(Qt::red);
    ASSERT_TRUE(square.save(QString::fromStdString((dir.path() / "Resources/StatusBarIcon.png").string())));
    // Only a PNG of this name exists here, so this also covers the step from SVG to PNG.
    auto fromPng = logoImage(bundle);
    EXPECT_EQ(fromPng.pixmap(8, 8).toImage().pixelColor(4, 4), QColor(Qt::red)) << "falls back to StatusBarIcon";

    writeFile(dir.path() / "Resources/KestovaLogo.svg",
              R"(<svg xmlns="http://www.w3.org/2000/svg" width="84" height="108" viewBox="0 0 84 108">)"
              R"(<rect width="84" height="108" fill="#00ff00"/></svg>)");
    // The same bundle object now finds the repaired file, so an earlier failure must not be
    // remembered.
    auto logo = namedImage(bundle, "KestovaLogo");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logoImage(bundle).pixmap(84, 108).toImage().pixelColor(40, 50), QColor(Qt::green));

    ImageView view;
    view.setImage(*logo);
    view.resize(200, 108);
    // The height limits the scale to 108 / 108 = 1, which leaves (200 - 84) / 2 = 58 at each side.
    EXPECT_EQ(view.imageRect(), QRect(58, 0, 84, 108)) << "scaled to fit, proportions kept, centered";
    view.resize(42, 200);
    // Now the width limits it: 42 / 84 = 0.5 gives a height of 54, with (200 - 54) / 2 = 73 above.
    EXPECT_EQ(view.imageRect(), QRect(0, 73, 42, 54));
}
