// The looks the source stylers share: their fixed font and how a style list is coloured.
#pragma once

#include <cstdint>
#include <initializer_list>

class QFont;
class QsciLexer;

// Colours and fonts of a styler: every style black on white in the source font, then
// the looks given; with an InactiveOffset, the style that many numbers higher too.
struct TStyleLook {
  int Style;
  int32_t Colour;  // $00BBGGRR
  bool Bold, Italic;
};
void SetStylerLooks(QsciLexer& lexer, std::initializer_list<TStyleLook> looks, int inactiveOffset = 0);

// The fixed font of the source stylers, 11 pixels high: Courier New where it is
// installed, else the system's fixed font when its glyphs have one width, else the first
// installed monospaced family that draws them so.
QFont SourceFont();
// True when the glyphs 'i', 'W', '0' and '.' of Font have one width.
bool DrawsFixed(const QFont& font);
