// Converts the small HTML subset of driver descriptions (B, I, U, BR, LI, FONT with
// name/size/color, H1..H7 and six entities) into RTF with a font and a colour table.
// Text from the description is always escaped, so no input can produce broken RTF;
// characters outside ASCII are written as RTF Unicode escapes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct THtmlFont {
  int Size = 8;             // points
  uint32_t Color = 0;       // $00BBGGRR
  std::string Name = "Sans Serif";
};

// A colour attribute that is not "#RRGGBB".
class EHtmlConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Leaves Rtf untouched when Html is empty. BaseFont null means the default font.
// "px" font sizes are converted at the screen's pixels per inch (SetScreenPixelsPerInch).
// Throws EHtmlConvertError for a malformed colour; Rtf is then untouched too.
void HtmlToRtf(std::string_view Html, const THtmlFont* BaseFont, std::string& Rtf);

// "#RRGGBB" to $00BBGGRR; throws EHtmlConvertError on anything else.
uint32_t ParseHtmlColor(std::string_view S);
// "10", "10pt" or "16px" to points; an unreadable number counts as 8. Clamped to the
// sizes RTF can express (1 to 1638 points).
int ParseFontSize(std::string_view S);

// Description text as RTF body text: "\", "{" and "}" escaped, control characters
// dropped, non-ASCII as "\uN?", bytes that are not UTF-8 as "\'hh".
std::string RtfEscapeText(std::string_view Utf8);
