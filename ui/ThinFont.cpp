/*
 * Adjusts a copy of the application's font, leaving the application's own unchanged.
 */
#include "ui/ThinFont.h"

#include <QGuiApplication>

namespace kestova {

QFont thinFont(int pixelSize) {
    QFont font = QGuiApplication::font();
    font.setWeight(QFont::Thin);
    font.setPixelSize(pixelSize);
    return font;
}

}  // namespace kestova
