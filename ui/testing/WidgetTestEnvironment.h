#pragma once

#include <QImage>
#include <QWidget>

namespace kestova::testing {

// Widget tests link kestova_ui_testsupport: before the first test a
// QApplication starts on the offscreen platform at scale 1, with the Fusion
// style and DejaVu Sans as the application font (a Debian package, so
// screenshots are the same on every machine). Main thread only.

// Runs posted events so layouts and deferred work settle.
void settleEvents();

// The widget as drawn, at device pixel ratio 1.
QImage screenshot(QWidget& widget);

// Delivers a close request as the window system does (the user closing the
// window); returns whether the window accepted it.
bool requestWindowSystemClose(QWidget& window);

// Runs QApplication::quit() in the event loop and returns exec()'s result,
// or -1 when the quit was cancelled (bounded: gives up after two seconds).
int quitApplication();

}  // namespace kestova::testing
