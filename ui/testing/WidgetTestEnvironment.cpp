#include "ui/testing/WidgetTestEnvironment.h"

#include <memory>

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QtTest/qtestspontaneevent.h>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <gtest/gtest.h>

namespace kestova::testing {

namespace {

class WidgetTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("QT_SCALE_FACTOR");
        qunsetenv("QT_SCREEN_SCALE_FACTORS");
        qunsetenv("QT_ENABLE_HIGHDPI_SCALING");
        qunsetenv("QT_STYLE_OVERRIDE");
        application_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setStyle(QStringLiteral("Fusion"));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
        ASSERT_EQ(QFontInfo(font).family(), QStringLiteral("DejaVu Sans")) << "fonts-dejavu-core is not installed";
    }

    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "widget-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new WidgetTestEnvironment);

}  // namespace

void settleEvents() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QImage screenshot(QWidget& widget) {
    settleEvents();
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    image.setDevicePixelRatio(1);
    return image;
}

bool requestWindowSystemClose(QWidget& window) {
    QCloseEvent event;
    QSpontaneKeyEvent::setSpontaneous(&event);
    // sendEvent() would mark it as the application's own; notify() keeps it
    // the window system's.
    QCoreApplication::instance()->notify(&window, &event);
    return event.isAccepted();
}

int quitApplication() {
    QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
    QTimer::singleShot(2000, qApp, [] { QApplication::exit(-1); });
    return QApplication::exec();
}

}  // namespace kestova::testing
