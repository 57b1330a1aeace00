// The colours that every line of user-visible output travels with, as $00BBGGRR values
// (red in the low byte), and the sixteen standard colours they are taken from. The
// windows turn them into Qt colours (app/kit/TF_Colors.h).
#pragma once

#include <cstdint>

// The sixteen standard colours, dark then bright.
inline constexpr int32_t clBlack = 0x000000;  // plain text
inline constexpr int32_t clMaroon = 0x000080;
inline constexpr int32_t clGreen = 0x008000;  // success
inline constexpr int32_t clOlive = 0x008080;  // "Ready.", and notices that a default file was created
inline constexpr int32_t clNavy = 0x800000;   // warnings
inline constexpr int32_t clPurple = 0x800080;
inline constexpr int32_t clTeal = 0x808000;
inline constexpr int32_t clSilver = 0xC0C0C0;
inline constexpr int32_t clGrey = 0x808080;  // script output
inline constexpr int32_t clRed = 0x0000FF;   // errors, and the product line at start-up
inline constexpr int32_t clLime = 0x00FF00;
inline constexpr int32_t clYellow = 0x00FFFF;
inline constexpr int32_t clBlue = 0xFF0000;  // notices
inline constexpr int32_t clFuchsia = 0xFF00FF;
inline constexpr int32_t clAqua = 0xFFFF00;
inline constexpr int32_t clWhite = 0xFFFFFF;

// In that order: the terminal's ANSI colours 0-15 and the first swatches of the colour
// selectors.
inline constexpr int32_t kStandardColors[16] = {clBlack, clMaroon, clGreen, clOlive,  clNavy, clPurple,
                                                clTeal,  clSilver, clGrey,  clRed,    clLime, clYellow,
                                                clBlue,  clFuchsia, clAqua, clWhite};
