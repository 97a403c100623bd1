/*
 * Runs widget tests on Qt's offscreen platform with a fixed set of screens, scale factors, style
 * and font, so results depend little on the machine. A global gtest environment writes the screen
 * configuration, sets the variables and creates the application before the tests run. The helpers
 * below rely on that application: they find screens, move the mouse, settle events, take
 * screenshots and send input or close requests.
 */
#include "ui/testing/WidgetTestEnvironment.h"

#include <memory>
#include <optional>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QScreen>
#include <QTimer>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <gtest/gtest.h>

#include "testsupport/TemporaryDirectory.h"

namespace kestova::testing {

namespace {

struct ScreenSetting {
    TestScreen screen;
    const char* name;  // the offscreen platform lists its screens by name
    int x, width, height;
    const char* scaleFactor;
};

// The screens stand side by side, so each x is the sum of the widths before it: 1920, 1920 + 2560
// = 4480, 4480 + 1600 = 6080.
constexpr ScreenSetting screenSettings[] = {
    {TestScreen::standard, "1-standard", 0, 1920, 1200, "1"},
    {TestScreen::large2x, "2-large-2x", 1920, 2560, 1600, "2"},
    {TestScreen::short2x, "3-short-2x", 4480, 1600, 1000, "2"},
    {TestScreen::large125, "4-large-1.25", 6080, 1920, 1200, "1.25"},
};

class WidgetTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string screens;
        std::string scaleFactors;
        for (const auto& setting : screenSettings) {
            screens += std::string(screens.empty() ? "" : ",") + R"({"name":")" + setting.name +
                       R"(","x":)" + std::to_string(setting.x) + R"(,"y":0,"width":)" +
                       std::to_string(setting.width) + R"(,"height":)" + std::to_string(setting.height) +
                       R"(,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1})";
            scaleFactors += std::string(scaleFactors.empty() ? "" : ";") + setting.name + "=" + setting.scaleFactor;
        }
        directory_.emplace("kestova-widget-tests");
        const auto configuration = directory_->path() / "screens.json";
        writeFile(configuration, R"({"screens":[)" + screens + "]}");
        // Qt reads these variables while the application is constructed, so they must be set
        // before line of construction below.
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + configuration.c_str());
        qputenv("QT_SCREEN_SCALE_FACTORS", QByteArray::fromStdString(scaleFactors));
        // Values inherited from the caller's shell would alter the scale factors or the style.
        qunsetenv("QT_SCALE_FACTOR");
        qunsetenv("QT_ENABLE_HIGHDPI_SCALING");
        qunsetenv("QT_SCALE_FACTOR_ROUNDING_POLICY");
        qunsetenv("QT_STYLE_OVERRIDE");
        application_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setStyle(QStringLiteral("Fusion"));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
        ASSERT_EQ(QFontInfo(font).family(), QStringLiteral("DejaVu Sans")) << "fonts-dejavu-core is not installed";
        ASSERT_EQ(QGuiApplication::screens().size(), std::size(screenSettings));
        ASSERT_EQ(QGuiApplication::primaryScreen(), testScreen(TestScreen::standard));
        QCursor::setPos(testScreen(TestScreen::standard)->geometry().center());
    }

    // Destroys the application while the arguments and the directory it was started with still
    // exist.
    void TearDown() override { application_.reset(); }

private:
    std::optional<TemporaryDirectory> directory_;
    // QApplication keeps a reference to argc and uses argv for its whole life, so both are members
    // rather than locals of SetUp.
    int argc_ = 1;
    char name_[16] = "widget-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

// Registers during static initialization, ahead of the test run; gtest takes ownership of the
// environment.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new WidgetTestEnvironment);

}  // namespace

QScreen* testScreen(TestScreen which) {
    for (const auto& setting : screenSettings) {
        if (setting.screen != which) continue;
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->name() == QLatin1String(setting.name)) return screen;
        }
    }
    return nullptr;
}

// A panel picks the screen under the mouse when presented, so moving the cursor chooses its screen
// until the destructor moves it back to the standard one.
MouseOnScreen::MouseOnScreen(TestScreen which) { QCursor::setPos(testScreen(which)->geometry().center()); }

MouseOnScreen::~MouseOnScreen() { QCursor::setPos(testScreen(TestScreen::standard)->geometry().center()); }

// Handling an event can post further ones, such as a layout that leads to a repaint, hence several
// rounds.
void settleEvents() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QImage screenshot(QWidget& widget) {
    settleEvents();
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Keeps all device pixels but makes one image pixel count as one unit: a 100x50 widget at
    // scale 2 gives a plain 200x100 image. deviceScreenshot keeps the ratio instead.
    image.setDevicePixelRatio(1);
    return image;
}

QImage deviceScreenshot(QWidget& window) {
    settleEvents();
    return window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QWidget* focused = QApplication::focusWidget();
    // A failed assertion leaves only this function; the calling test goes on.
    ASSERT_NE(focused, nullptr) << "nothing has the keyboard focus";
    QTest::keyClick(focused, key, modifiers);
    settleEvents();
}

bool shownWhole(const QWidget& widget) {
    const QWidget* window = widget.window();
    const QRect area(widget.mapTo(window, QPoint(0, 0)), widget.size());
    // Each ancestor clips its children, so fitting the window isn't enough: a 30 high button at y
    // = 190 of a 200 high viewport is cut off.
    for (const QWidget* ancestor = widget.parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        const QRect ancestorArea(ancestor->mapTo(window, QPoint(0, 0)), ancestor->size());
        if (!ancestorArea.contains(area)) return false;
        if (ancestor == window) break;
    }
    return true;
}

bool requestWindowSystemClose(QWidget& window) {
    QCloseEvent event;
    // Marks the event as coming from the window system, which is how a close handler tells it from
    // close() within the application.
    QSpontaneKeyEvent::setSpontaneous(&event);
    // sendEvent() would mark it as the application's own; notify() keeps it
    // the window system's.
    QCoreApplication::instance()->notify(&window, &event);
    return event.isAccepted();
}

int quitApplication() {
    QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
    // Ends the loop with -1 if quitting hasn't ended it within two seconds, so a refused quit
    // shows in the result instead of hanging the test.
    QTimer::singleShot(2000, qApp, [] { QApplication::exit(-1); });
    return QApplication::exec();
}

}  // namespace kestova::testing
