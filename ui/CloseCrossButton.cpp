/*
 * Paints the drawn cross in the middle of a fixed-size button, dimmed while pressed.
 */
#include "ui/CloseCrossButton.h"

#include <QPainter>

#include "ui/DrawnImages.h"

namespace kestova {

CloseCrossButton::CloseCrossButton(QWidget* parent) : PanelButton(parent) {
    setFixedSize(28, 28);
    setToolTip(QStringLiteral("Close"));
    setAccessibleName(QStringLiteral("Close"));
}

void CloseCrossButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap cross = drawnCloseCross(devicePixelRatioF());
    // The size in logical pixels, not the pixmap's own: a 12-pixel cross in the 28-pixel button
    // starts at (28 - 12) / 2 = 8 at any scale.
    const QSizeF size = cross.deviceIndependentSize();
    painter.setOpacity(isDown() ? 0.6 : 1.0);
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), cross);
}

}  // namespace kestova
