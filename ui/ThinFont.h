#pragma once

#include <QFont>

namespace kestova {

// The application's font family in its thin weight (Qt picks the nearest
// weight the family has), sized in device-independent pixels so that a size
// in points on the original layout is the same number of pixels here.
QFont thinFont(int pixelSize);

}  // namespace kestova
