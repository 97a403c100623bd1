/*
 * Converts a palette color for Qt's painting, narrowing the 0-1 components to float.
 */
#pragma once

#include <QColor>

#include "ui/PaletteColor.h"

namespace kestova {

inline QColor qColor(PaletteColor color) {
    auto value = rgba(color);
    return QColor::fromRgbF(float(value.red), float(value.green), float(value.blue), float(value.alpha));
}

}  // namespace kestova
