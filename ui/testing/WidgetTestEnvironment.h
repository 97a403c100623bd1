#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

class QScreen;

namespace kestova::testing {

// Widget tests link kestova_ui_testsupport: before the first test a
// QApplication starts on the offscreen platform with the Fusion style and
// DejaVu Sans as the application font (a Debian package, so screenshots are
// the same on every machine), and with these screens side by side (device
// pixels, scale factor; the logical size in brackets):
enum class TestScreen {
    standard,  // 1920 x 1200 at 1, the primary screen: every window fits
    large2x,   // 2560 x 1600 at 2 (1280 x 800): every window fits
    short2x,   // 1600 x 1000 at 2 (800 x 500): no window fits
    large125,  // 1920 x 1200 at 1.25 (1536 x 960): every window fits
};
// Main thread only.

QScreen* testScreen(TestScreen which);

// Puts the mouse on the middle of a screen, where windows present
// themselves, and back on the standard screen's middle when it ends.
class MouseOnScreen {
public:
    explicit MouseOnScreen(TestScreen which);
    ~MouseOnScreen();
    MouseOnScreen(const MouseOnScreen&) = delete;
    MouseOnScreen& operator=(const MouseOnScreen&) = delete;
};

// Runs posted events so layouts and deferred work settle.
void settleEvents();

// The widget as drawn, at device pixel ratio 1.
QImage screenshot(QWidget& widget);

// The window as drawn on its screen, one image pixel per device pixel (so a
// screenshot on a scaled screen shows how sharp the drawing is).
QImage deviceScreenshot(QWidget& window);

// A key pressed and released as the keyboard delivers it: to whatever has
// the focus (a test failure when nothing has). Settles events afterwards.
void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// Whether every pixel of the widget lies inside each of its ancestors up to
// its window (nothing of it scrolled or clipped away).
bool shownWhole(const QWidget& widget);

// Delivers a close request as the window system does (the user closing the
// window); returns whether the window accepted it.
bool requestWindowSystemClose(QWidget& window);

// Runs QApplication::quit() in the event loop and returns exec()'s result,
// or -1 when the quit was cancelled (bounded: gives up after two seconds).
int quitApplication();

}  // namespace kestova::testing
