// Colours travel through the whole system as $00BBGGRR values; this is the one place
// where they become Qt colours and back.
#pragma once

#include <QColor>
#include <cstdint>

// The log colours every part of the program writes with.
inline constexpr int32_t clLogText = 0;           // black, plain text
inline constexpr int32_t clLogError = 255;        // red
inline constexpr int32_t clLogNotice = 0xFF0000;  // blue
inline constexpr int32_t clLogSuccess = 0x008000; // green
inline constexpr int32_t clLogWarning = 0x800000; // navy
inline constexpr int32_t clLogReady = 0x008080;   // olive
inline constexpr int32_t clLogScript = 0x808080;  // grey

// The top byte is ignored: only the three colour bytes count.
QColor ColorFromBgr(int32_t bgr);
int32_t BgrFromColor(const QColor& color);
