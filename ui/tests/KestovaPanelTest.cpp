#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "ui/KestovaPanel.h"
#include "ui/Palette.h"
#include "ui/testing/WidgetTestEnvironment.h"

using namespace kestova;
using kestova::testing::quitApplication;
using kestova::testing::requestWindowSystemClose;
using kestova::testing::screenshot;

TEST(KestovaPanelTest, FramelessFixedSizeNavyWithRoundedCorners) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    EXPECT_TRUE(panel.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(panel.minimumSize(), QSize(300, 200));
    EXPECT_EQ(panel.maximumSize(), QSize(300, 200));
    const QImage image = screenshot(panel);
    EXPECT_EQ(image.pixelColor(150, 100), qColor(PaletteColor::navy));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the corner outside the radius is transparent";
}

TEST(KestovaPanelTest, TheWindowSystemsCloseIsAskedAndTheWindowSurvives) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        KestovaPanel panel(QSize(300, 200), "Panel");
        int asked = 0;
        panel.onCloseRequest = [&] {
            ++asked;
            return allowed;
        };
        panel.present();
        EXPECT_EQ(requestWindowSystemClose(panel), allowed);
        EXPECT_EQ(asked, 1);
    }
}

TEST(KestovaPanelTest, ClosesFromTheApplicationAreNotAskedAndOnlyHide) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    int asked = 0;
    panel.onCloseRequest = [&] {
        ++asked;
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
    EXPECT_LE((panel.frameGeometry().center() - available.center()).manhattanLength(), 2);
}

TEST(KestovaPanelTest, DraggingTheBackgroundOrALabelMovesTheWindow) {
    KestovaPanel panel(QSize(300, 200), "Panel");
    auto* layout = new QVBoxLayout(&panel);
    auto* label = new QLabel("text");
    layout->addWidget(label);
    panel.present();
    for (QWidget* grabbed : {static_cast<QWidget*>(&panel), static_cast<QWidget*>(label)}) {
        const QPoint start = panel.pos();
        const QPoint at = grabbed == &panel ? QPoint(5, 5) : label->rect().center();
        QTest::mousePress(grabbed, Qt::LeftButton, {}, at);
        QTest::mouseMove(grabbed, at + QPoint(40, 25));
        QTest::mouseRelease(grabbed, Qt::LeftButton, {}, at + QPoint(40, 25));
        EXPECT_EQ(panel.pos(), start + QPoint(40, 25));
    }
}
