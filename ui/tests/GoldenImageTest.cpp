/*
 * Pins down how much difference matchesGolden forgives, using a reference picture saved in a
 * temporary directory. Variants are made from copies of the untouched image, so their differences
 * do not add up from one check to the next.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "testsupport/TemporaryDirectory.h"
#include "ui/testing/GoldenImage.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::matchesGolden;
using kestova::testing::TemporaryDirectory;

TEST(GoldenImageTest, ToleratesAntialiasingNoiseButNotAChangedDrawing) {
    TemporaryDirectory dir;
    const std::string reference = (dir.path() / "reference.png").string();
    QImage image(200, 100, QImage::Format_ARGB32);
    image.fill(QColor(49, 49, 82));
    // The temporary painter ends with this statement, so the drawing is finished before the image
    // is saved.
    QPainter(&image).fillRect(20, 20, 60, 30, QColor(250, 191, 31));
    ASSERT_TRUE(image.save(QString::fromStdString(reference)));

    EXPECT_TRUE(matchesGolden(image, reference));

    QImage noisy = image;
    for (int x = 0; x < 200; x += 2) noisy.setPixelColor(x, 50, QColor(60, 60, 95));  // small drift everywhere
    for (int i = 0; i < 90; ++i) noisy.setPixelColor(i, 10, Qt::white);                // 0.45 % changed
    // 190 of the 20000 pixels differ, 100 of them by no more than 13 in a channel.
    EXPECT_TRUE(matchesGolden(noisy, reference));

    QImage changed = image;
    QPainter(&changed).fillRect(20, 20, 60, 30, QColor(148, 133, 77));  // the button's color changed
    // The recolored rectangle covers 60 * 30 = 1800 pixels, 9 % of the image.
    EXPECT_FALSE(matchesGolden(changed, reference));

    EXPECT_FALSE(matchesGolden(image.copy(0, 0, 200, 99), reference)) << "a different size never matches";
    EXPECT_FALSE(matchesGolden(image, (dir.path() / "missing.png").string()));
}
