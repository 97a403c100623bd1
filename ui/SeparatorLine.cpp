/*
 * Fills a strip whose height is fixed at one pixel while the expanding policy lets a layout
 * stretch its width.
 */
#include "ui/SeparatorLine.h"

#include <QPainter>

#include "ui/Palette.h"

namespace kestova {

SeparatorLine::SeparatorLine(PaletteColor color, QWidget* parent) : QWidget(parent), color_(color) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SeparatorLine::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), qColor(color_));
}

}  // namespace kestova
