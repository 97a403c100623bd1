/*
 * Paints small vector-like images into pixmaps. Each function gets a cleared pixmap from
 * transparentPixmap() and draws in logical coordinates, which the pixmap's device pixel ratio
 * scales to real pixels.
 */
#include "ui/DrawnImages.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/Palette.h"

namespace kestova {

namespace {

QPixmap transparentPixmap(int size, qreal devicePixelRatio) {
    // Rounded up so a fractional scale loses no edge: 12 at 1.25 gives 15 pixels, at 1.1 it gives
    // 14.
    QPixmap pixmap(int(std::ceil(size * devicePixelRatio)), int(std::ceil(size * devicePixelRatio)));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined until filled.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QPixmap drawnCloseCross(qreal devicePixelRatio) {
    constexpr int size = 12;
    constexpr qreal lineWidth = 2;
    constexpr qreal inset = lineWidth / 2;
    QPixmap pixmap = transparentPixmap(size, devicePixelRatio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(qColor(PaletteColor::lavender), lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Runs from (1, 1) to (11, 11); the round caps reach 1 further and just touch the edges.
    painter.drawLine(QPointF(inset, inset), QPointF(size - inset, size - inset));
    painter.drawLine(QPointF(size - inset, inset), QPointF(inset, size - inset));
    return pixmap;
}

QPixmap drawnGrantedMark(int size, qreal devicePixelRatio) {
    QPixmap pixmap = transparentPixmap(size, devicePixelRatio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qColor(PaletteColor::lavender));
    painter.drawEllipse(QRectF(0, 0, size, size));

    // The check's points are given with the origin at the bottom left.
    auto point = [size](qreal x, qreal yFromBottom) { return QPointF(x * size, (1 - yFromBottom) * size); };
    QPainterPath check;
    check.moveTo(point(0.28, 0.52));
    check.lineTo(point(0.44, 0.35));
    check.lineTo(point(0.72, 0.68));
    // Drops the disc's brush, as drawPath() would also fill the open check as if it were closed.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(qColor(PaletteColor::white), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(check);
    return pixmap;
}

}  // namespace kestova
