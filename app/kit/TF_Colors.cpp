/*
 * Converts between Qt colours and int32 values with red in the low byte, green in the next and
 * blue in the third. For example, 0x00FF8000 gives RGB(0, 128, 255).
 */
#include "TF_Colors.h"

QColor ColorFromBgr(int32_t bgr) {
  const auto v = static_cast<uint32_t>(bgr);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF));
}

int32_t BgrFromColor(const QColor& color) {
  // toRgb lets colours given in HSV or other specs convert; the result's top byte is always zero.
  const QColor c = color.toRgb();
  return static_cast<int32_t>(static_cast<uint32_t>(c.red()) | (static_cast<uint32_t>(c.green()) << 8) |
                              (static_cast<uint32_t>(c.blue()) << 16));
}
