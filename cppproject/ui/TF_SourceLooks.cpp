#include "TF_SourceLooks.h"

#include <Qsci/qscilexer.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>

#include "TF_Colors.h"

bool DrawsFixed(const QFont& font) {
  const QFontMetricsF m(font);
  const qreal width = m.horizontalAdvance(QLatin1Char('i'));
  if (width <= 0) return false;
  for (char c : {'W', '0', '.'})
    if (m.horizontalAdvance(QLatin1Char(c)) != width) return false;
  return true;
}

namespace {

QFont AtSourceSize(QFont font) {
  // 11 pixels at the usual 96 dpi. The editor sizes its styles by points: a font given
  // in pixels has none and shows as a speck.
  font.setPointSizeF(8.25);
  font.setBold(false);
  font.setItalic(false);
  return font;
}

// Chosen by what it draws, not by what it says of itself: fontconfig's "monospace" may
// be a family that does not call itself fixed pitch although its glyphs are, or one
// that is not fixed at all.
QFont ChooseSourceFont() {
  const QStringList installed = QFontDatabase::families();
  if (installed.contains("Courier New")) return AtSourceSize(QFont("Courier New"));
  const QFont system = AtSourceSize(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  if (DrawsFixed(system)) return system;
  for (const char* family : {"DejaVu Sans Mono", "Liberation Mono", "Noto Mono", "Noto Sans Mono", "Nimbus Mono PS",
                             "FreeMono", "Courier"}) {
    if (!installed.contains(family)) continue;
    const QFont font = AtSourceSize(QFont(family));
    if (DrawsFixed(font)) return font;
  }
  for (const QString& family : installed) {
    const QFont font = AtSourceSize(QFont(family));
    if (QFontDatabase::isFixedPitch(family) && DrawsFixed(font)) return font;
  }
  return system;
}

}  // namespace

QFont SourceFont() {
  // The fonts do not change while the program runs; the family is looked up once.
  static const QString family = ChooseSourceFont().family();
  return AtSourceSize(QFont(family));
}

void SetStylerLooks(QsciLexer& lexer, std::initializer_list<TStyleLook> looks, int inactiveOffset) {
  const QFont base = SourceFont();
  lexer.setDefaultFont(base);
  lexer.setDefaultPaper(Qt::white);
  lexer.setDefaultColor(Qt::black);
  lexer.setFont(base, -1);
  lexer.setPaper(Qt::white, -1);
  lexer.setColor(Qt::black, -1);
  for (const TStyleLook& l : looks) {
    QFont font = base;
    font.setBold(l.Bold);
    font.setItalic(l.Italic);
    for (int style : {l.Style, l.Style + inactiveOffset}) {
      lexer.setColor(ColorFromBgr(l.Colour), style);
      lexer.setFont(font, style);
    }
  }
}
