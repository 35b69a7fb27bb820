#pragma once
// Dialog units to pixels for the main window's template.
//
// The template's font is Courier 8 pt. On the system the template was made
// for, that request is served by the Courier raster font's 8 x 13 pixel cell,
// so the dialog's base units are 8 (horizontal) and 13 (vertical) pixels. They
// are fixed here rather than measured at run time: the window's face and its
// button pictures are drawn for exactly this layout, and the fonts installed
// on a Linux machine (a "Courier" request lands on DejaVu Sans Mono or another
// monospace font) would otherwise move the controls off their labels.
//
// A point of the template converts as
//   x_px = x_du * kBaseUnitX / 4,  y_px = y_du * kBaseUnitY / 8,
// rounded to the nearest pixel (halves away from zero). A rectangle converts
// its left/top and right/bottom corners on their own, so neighbouring
// controls stay neighbours.

#include <QRect>

namespace dialog_units {

inline constexpr int kBaseUnitX = 8;
inline constexpr int kBaseUnitY = 13;

// a * b / c rounded to nearest, halves away from zero (non-negative inputs).
constexpr int MulDivRound(int a, int b, int c) {
    return (2 * a * b + c) / (2 * c);
}

constexpr int ToPixelsX(int dialogUnits) {
    return MulDivRound(dialogUnits, kBaseUnitX, 4);
}
constexpr int ToPixelsY(int dialogUnits) {
    return MulDivRound(dialogUnits, kBaseUnitY, 8);
}

// The pixel rectangle of a control placed at x,y with size cx × cy in dialog units.
inline QRect ToPixels(int x, int y, int cx, int cy) {
    const int left = ToPixelsX(x);
    const int top = ToPixelsY(y);
    return QRect(left, top, ToPixelsX(x + cx) - left, ToPixelsY(y + cy) - top);
}

static_assert(ToPixelsY(212) == 345, "halves round away from zero");
static_assert(ToPixelsY(27) == 44 && ToPixelsX(9) == 18);

} // namespace dialog_units
