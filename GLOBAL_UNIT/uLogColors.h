// The colours that every line of user-visible output travels with, as $00BBGGRR values
// (red in the low byte). The windows turn them into Qt colours (app/kit/TF_Colors.h).
#pragma once

#include <cstdint>

inline constexpr int32_t clBlack = 0x000000;  // plain text
inline constexpr int32_t clRed = 0x0000FF;    // errors, and the product line at start-up
inline constexpr int32_t clBlue = 0xFF0000;   // notices
inline constexpr int32_t clGreen = 0x008000;  // success
inline constexpr int32_t clNavy = 0x800000;   // warnings
inline constexpr int32_t clOlive = 0x008080;  // "Ready.", and notices that a default file was created
inline constexpr int32_t clGrey = 0x808080;   // script output
