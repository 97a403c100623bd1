#include "ui/CloseCrossButton.h"

#include <QPainter>

#include "ui/DrawnImages.h"

namespace kestova {

CloseCrossButton::CloseCrossButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(28, 28);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Close"));
    setAccessibleName(QStringLiteral("Close"));
}

void CloseCrossButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap cross = drawnCloseCross(devicePixelRatioF());
    const QSizeF size = cross.deviceIndependentSize();
    painter.setOpacity(isDown() ? 0.6 : 1.0);
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), cross);
}

}  // namespace kestova
