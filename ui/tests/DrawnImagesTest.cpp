/*
 * Checks the palette's values and the two images drawn in code, the close cross and the granted
 * mark, by reading single pixels. The palette test compares against literal numbers, while the
 * image tests take their expected lavender from qColor, so a wrong palette value shows up in the
 * first test and not as a drawing error. Sample points are chosen on the strokes, or well away
 * from them, because edges are blended.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "ui/DrawnImages.h"
#include "ui/Palette.h"
#include "ui/PaletteColor.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;

namespace {

// The tolerance applies to each channel separately, alpha included, so a half transparent pixel of
// the right color does not pass.
bool near(QColor actual, QColor expected, int tolerance = 3) {
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance && std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

}  // namespace

TEST(PaletteColorTest, ValuesAsTheWindowsDefineThem) {
    struct Case {
        PaletteColor color;
        int red, green, blue;
        double alpha;
    };
    const Case cases[] = {
        {PaletteColor::navy, 49, 49, 82, 1},         {PaletteColor::lavender, 133, 129, 178, 1},
        {PaletteColor::lavender062, 133, 129, 178, 0.62}, {PaletteColor::lavender07, 133, 129, 178, 0.7},
        {PaletteColor::lavender055, 133, 129, 178, 0.55}, {PaletteColor::softWhite, 255, 255, 255, 0.96},
        {PaletteColor::paleWhite, 235, 235, 235, 0.88},   {PaletteColor::ink, 36, 36, 48, 1},
        {PaletteColor::ink095, 36, 36, 48, 0.95},         {PaletteColor::amber, 250, 191, 31, 1},
        {PaletteColor::olive, 148, 133, 77, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(paletteColorName(c.color));
        const QColor color = qColor(c.color);
        EXPECT_EQ(color.red(), c.red);
        EXPECT_EQ(color.green(), c.green);
        EXPECT_EQ(color.blue(), c.blue);
        // Leaves room for an alpha kept in 8 bits, where rounding is off by at most 0.5 / 255,
        // about 0.00196.
        EXPECT_NEAR(color.alphaF(), c.alpha, 0.002);
    }
}

TEST(DrawnImagesTest, CloseCrossIsTwoLavenderDiagonalsOnTransparency) {
    for (qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const QPixmap cross = drawnCloseCross(ratio);
        EXPECT_EQ(cross.deviceIndependentSize(), QSizeF(12, 12));
        const QImage image = cross.toImage();
        // Takes logical coordinates, so the same points serve both ratios: (3, 3) reads pixel (3,
        // 3) at ratio 1 and (6, 6) at ratio 2.
        auto at = [&](qreal x, qreal y) { return image.pixelColor(int(x * ratio), int(y * ratio)); };
        EXPECT_TRUE(near(at(6, 6), qColor(PaletteColor::lavender))) << at(6, 6).name(QColor::HexArgb).toStdString();
        EXPECT_TRUE(near(at(3, 3), qColor(PaletteColor::lavender)));
        // On the rising diagonal, where x + y = 12. At ratio 1 this reads pixel (8, 3), whose
        // center is exactly (8.5, 3.5).
        EXPECT_TRUE(near(at(8.5, 3.5), qColor(PaletteColor::lavender)));
        // Between the arms it stays clear.
        for (auto [x, y] : {std::pair{6.0, 1.0}, {1.0, 6.0}, {11.0, 6.0}, {6.0, 11.0}}) {
            EXPECT_EQ(at(x, y).alpha(), 0) << x << "," << y;
        }
    }
}

TEST(DrawnImagesTest, GrantedMarkIsALavenderDiscWithAWhiteCheck) {
    const QImage mark = drawnGrantedMark(34).toImage();
    ASSERT_EQ(mark.size(), QSize(34, 34));
    // Outside the disc: transparent corners.
    EXPECT_EQ(mark.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(mark.pixelColor(33, 33).alpha(), 0);
    // Inside the disc, away from the check.
    EXPECT_TRUE(near(mark.pixelColor(17, 4), qColor(PaletteColor::lavender)));
    EXPECT_TRUE(near(mark.pixelColor(17, 30), qColor(PaletteColor::lavender)));
    // On the check: its bottom vertex (0.44, 0.35 from the bottom) and the middle of its long arm.
    EXPECT_TRUE(near(mark.pixelColor(int(0.44 * 34), int(0.65 * 34)), Qt::white, 40));
    // This reads pixel (19, 16). Blended edges need the wide tolerance, yet plain lavender still
    // fails it: its blue of 178 is 77 away from white.
    EXPECT_TRUE(near(mark.pixelColor(int(0.58 * 34), int(0.485 * 34)), Qt::white, 60));
}
