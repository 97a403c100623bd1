#pragma once

namespace kestova {

// The colors the companion's windows share. Plain values, so the rules that
// pick a color for a state can be tested without Qt.
enum class PaletteColor {
    navy,         // window background
    lavender,     // accents: titles, close cross, enabled row buttons, granted mark
    lavender062,  // separators and dividers
    lavender07,   // text of a granted permission row
    lavender055,  // background of a disabled row button
    softWhite,    // body text
    paleWhite,    // title of a disabled row button
    ink,          // titles on lavender and amber
    ink095,       // title of the disabled Continue button
    amber,        // Continue, enabled
    olive,        // Continue, disabled
    white,        // the check stroke of the granted mark
};

// Components 0-1.
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Rgba&) const = default;
};

Rgba rgba(PaletteColor color);
const char* paletteColorName(PaletteColor color);

}  // namespace kestova
