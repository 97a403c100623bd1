/*
 * Checks the icons of the source tree's bundle by drawing them and counting pixels. Each test
 * opens the bundle again and gets its icons through namedImage; render puts an icon on a plain
 * panel, and shareOf turns the picture into a fraction for the contrast and redness checks. The
 * last test lays the same renderings out on one sheet and compares it with a stored picture, which
 * also catches changes of shape that the fractions let through.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "platform/Bundle.h"
#include "ui/NamedImage.h"
#include "ui/testing/GoldenImage.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::matchesGolden;

namespace {

Bundle sourceBundle() { return Bundle(std::filesystem::path(KESTOVA_SOURCE_DIR) / "bundle"); }

QImage render(const QIcon& icon, int size, QColor panel, qreal opacity = 1.0) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(panel);
    QPainter painter(&image);
    // Set after the fill, so it dims only the icon and lets the panel show through.
    painter.setOpacity(opacity);
    // At ratio 1 whatever screens the test platform has.
    painter.drawPixmap(0, 0, icon.pixmap(QSize(size, size), 1.0));
    return image;
}

// The divisor is the whole image, including what the icon leaves unpainted: at 16 pixels a share
// above 0.25 takes at least 65 of the 256 pixels.
double shareOf(const QImage& image, const std::function<bool(QColor)>& test) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += test(image.pixelColor(x, y)) ? 1 : 0;
    }
    return double(count) / (image.width() * image.height());
}

// The weights add up to 1000, so the result stays within 0 to 255. The dark panel gives (32 * 299
// + 32 * 587 + 36 * 114) / 1000 = 32.
int luminance(QColor color) { return (color.red() * 299 + color.green() * 587 + color.blue() * 114) / 1000; }

bool isRed(QColor color) { return color.red() > 180 && color.green() < 100 && color.blue() < 100; }

const QColor lightPanel(240, 240, 240);
const QColor darkPanel(32, 32, 36);

}  // namespace

TEST(BundleIconsTest, TheThreeImagesAreValidSvgAndTheTrayIconsSquare) {
    const Bundle bundle = sourceBundle();
    for (const char* name : {"StatusBarIcon", "StatusBarIconRecording", "KestovaLogo"}) {
        SCOPED_TRACE(name);
        auto icon = namedImage(bundle, name);
        ASSERT_TRUE(icon) << "bundle/Resources/" << name << ".svg";
        // The icon is fitted into a square box with its proportions kept, so a drawing that is not
        // square comes back with one side shorter.
        const QSize natural = icon->actualSize(QSize(1024, 1024));
        if (std::string(name) != "KestovaLogo") {
            EXPECT_EQ(natural.width(), natural.height());
        }
    }
    const QSize logo = namedImage(bundle, "KestovaLogo")->actualSize(QSize(84, 108));
    EXPECT_EQ(logo, QSize(84, 108)) << "drawn for the windows' 84 x 108 logo box";
}

TEST(BundleIconsTest, TrayIconsStandOutOnLightAndDarkPanelsAndRecordingIsUnmistakable) {
    const Bundle bundle = sourceBundle();
    const QIcon idle = *namedImage(bundle, "StatusBarIcon");
    const QIcon recording = *namedImage(bundle, "StatusBarIconRecording");
    for (int size : {16, 22, 32}) {
        for (QColor panel : {lightPanel, darkPanel}) {
            SCOPED_TRACE(std::to_string(size) + " px on " + panel.name().toStdString());
            for (const QIcon* icon : {&idle, &recording}) {
                const QImage image = render(*icon, size, panel);
                // With panel luminances of 240 and 32, a pixel counts when it is below 200 on the
                // light panel or above 72 on the dark one.
                const double visible =
                    shareOf(image, [&](QColor c) { return std::abs(luminance(c) - luminance(panel)) > 40; });
                EXPECT_GT(visible, 0.25) << "a quarter of the square contrasts with the panel";
            }
            EXPECT_EQ(shareOf(render(idle, size, panel), isRed), 0.0) << "idle shows no red";
            EXPECT_GT(shareOf(render(recording, size, panel), isRed), 0.25) << "recording is mostly red";
        }
    }
}

// A sheet of the tray icons as a panel shows them: idle, recording, and the
// dimmed idle icon of missing permissions (opacity 0.65), at 16, 22 and 32
// pixels on a light and a dark panel.
TEST(BundleIconsTest, Screenshot) {
    const Bundle bundle = sourceBundle();
    const QIcon idle = *namedImage(bundle, "StatusBarIcon");
    const QIcon recording = *namedImage(bundle, "StatusBarIconRecording");
    const int sizes[] = {16, 22, 32};
    // A group of three sizes takes 16 + 22 + 32 plus 8 after each icon, 94 in all; three groups
    // and the left margin of 8 make 290.
    QImage sheet(3 * (16 + 22 + 32 + 3 * 8) + 8, 2 * 48, QImage::Format_ARGB32);
    QPainter painter(&sheet);
    int row = 0;
    for (QColor panel : {lightPanel, darkPanel}) {
        painter.fillRect(0, row * 48, sheet.width(), 48, panel);
        int x = 8;
        for (auto [icon, opacity] : {std::pair{&idle, 1.0}, {&recording, 1.0}, {&idle, 0.65}}) {
            for (int size : sizes) {
                painter.drawImage(x, row * 48 + (48 - size) / 2, render(*icon, size, panel, opacity));
                x += size + 8;
            }
        }
        ++row;
    }
    painter.end();
    EXPECT_TRUE(matchesGolden(sheet, "ui/tests/golden/tray-icons.png"));
}
