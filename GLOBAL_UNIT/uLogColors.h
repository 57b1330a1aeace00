// The colours that every line of user-visible output travels with, as $00BBGGRR values
// (red in the low byte), and the sixteen standard colours they are taken from. The
// windows turn them into Qt colours (app/kit/TF_Colors.h).
#pragma once

#include <cstdint>

inline constexpr int32_t clBlack = 0x000000;  // plain text
inline constexpr int32_t clRed = 0x0000FF;    // errors, and the product line at start-up
inline constexpr int32_t clBlue = 0xFF0000;   // notices
inline constexpr int32_t clGreen = 0x008000;  // success
inline constexpr int32_t clNavy = 0x800000;   // warnings
inline constexpr int32_t clOlive = 0x008080;  // "Ready.", and notices that a default file was created
inline constexpr int32_t clGrey = 0x808080;   // script output

// The sixteen standard colours, dark then bright: black, maroon, green, olive, navy,
// purple, teal, silver, grey, red, lime, yellow, blue, fuchsia, aqua, white. The
// terminal's ANSI colours 0-15 and the first swatches of the colour selectors.
inline constexpr int32_t kStandardColors[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
    0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
