#pragma once

#include <QPixmap>

namespace kestova {

// Images the windows draw themselves rather than load, at the given device
// pixel ratio so they stay sharp on scaled screens. Main thread only.

// A 12 x 12 cross: both diagonals, inset by half the 2-pixel line, round caps, lavender.
QPixmap drawnCloseCross(qreal devicePixelRatio = 1.0);

// The mark of a granted permission: a lavender disc filling a size x size
// square with a white check stroke of width 2, round caps and joins.
QPixmap drawnGrantedMark(int size, qreal devicePixelRatio = 1.0);

}  // namespace kestova
