/*
 * Maps each palette color to its numeric components and to a readable name. Both functions are
 * plain switches over the enum without shared state, so a new color needs a case in each. The
 * cases build their values from 0-255 channels, from a gray level, or from 0-1 components
 * directly.
 */
#include "ui/PaletteColor.h"

namespace kestova {

namespace {

// Scales 0-255 channels to 0-1, while alpha is given as 0-1 already: 49, 49, 82 becomes about
// 0.192, 0.192, 0.322 with alpha 1.
constexpr Rgba eightBit(int red, int green, int blue, double alpha = 1) {
    return {red / 255.0, green / 255.0, blue / 255.0, alpha};
}

constexpr Rgba gray(double white, double alpha) { return {white, white, white, alpha}; }

}  // namespace

Rgba rgba(PaletteColor color) {
    switch (color) {
        case PaletteColor::navy: return eightBit(49, 49, 82);
        case PaletteColor::lavender: return eightBit(133, 129, 178);
        case PaletteColor::lavender062: return eightBit(133, 129, 178, 0.62);
        case PaletteColor::lavender07: return eightBit(133, 129, 178, 0.7);
        case PaletteColor::lavender055: return eightBit(133, 129, 178, 0.55);
        case PaletteColor::softWhite: return gray(1.0, 0.96);
        case PaletteColor::paleWhite: return gray(0.92, 0.88);
        case PaletteColor::ink: return eightBit(36, 36, 48);
        case PaletteColor::ink095: return eightBit(36, 36, 48, 0.95);
        case PaletteColor::amber: return {0.98, 0.75, 0.12, 1};
        case PaletteColor::olive: return {0.58, 0.52, 0.30, 1};
        case PaletteColor::white: return gray(1.0, 1.0);
    }
    // Reached only by a value that is no enumerator; the defaults of Rgba make it opaque black.
    return {};
}

const char* paletteColorName(PaletteColor color) {
    switch (color) {
        case PaletteColor::navy: return "navy";
        case PaletteColor::lavender: return "lavender";
        case PaletteColor::lavender062: return "lavender 0.62";
        case PaletteColor::lavender07: return "lavender 0.7";
        case PaletteColor::lavender055: return "lavender 0.55";
        case PaletteColor::softWhite: return "soft white";
        case PaletteColor::paleWhite: return "pale white";
        case PaletteColor::ink: return "ink";
        case PaletteColor::ink095: return "ink 0.95";
        case PaletteColor::amber: return "amber";
        case PaletteColor::olive: return "olive";
        case PaletteColor::white: return "white";
    }
    return "?";
}

}  // namespace kestova
