#include "uRtfReader.h"

#include <QFont>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HexDigit.h"
#include "uKLTString.h"

namespace {

// Destinations are copied into nested groups with the rest of the state, so a table or a skipped
// destination covers its subgroups and ends when its own group closes.
enum TDest : uint8_t {
  dText,       // visible text
  dFontTable,  // \fonttbl: entries "\fN ... name;"
  dColorTable, // \colortbl: entries "\redR\greenG\blueB;"
  dSkip,       // a destination whose text is not shown
};

// What RTF scopes by groups. Kept small and comparable, so that a run of text ends
// exactly where its look changes.
struct TGroupState {
  TDest Dest = dText;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool Strike = false;
  int Font = -1;        // index into the font table; -1: the base font
  int HalfPoints = 0;   // 0: the base size
  int Color = 0;        // colour table index; 0: automatic
  int Background = 0;   // colour table index; 0: none
  int SkipAfterUnicode = 1;
  // Paragraph property: it is left out of SameLook, so changing it never splits a run;
  // ApplyBlockFormat reads it when a paragraph ends.
  Qt::Alignment Align = Qt::AlignLeft;

  // Compares exactly the fields Format reads; Dest, SkipAfterUnicode and Align are left out.
  bool SameLook(const TGroupState& o) const {
    return Bold == o.Bold && Italic == o.Italic && Underline == o.Underline && Strike == o.Strike &&
           Font == o.Font && HalfPoints == o.HalfPoints && Color == o.Color && Background == o.Background;
  }
  // What \plain does: the font becomes the \deff index rather than -1, and Dest, Align and
  // SkipAfterUnicode stay as they are.
  void ResetCharacter(int defaultFont) {
    Bold = Italic = Underline = Strike = false;
    Font = defaultFont;
    HalfPoints = 0;
    Color = Background = 0;
  }
};

// \fs counts half-points, so \fs99999 is cut to 3276 and shown at 1638.0 pt.
constexpr int kMaxHalfPoints = 3276;  // 1638 points, what RTF can express

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Destinations whose content is never text of the document.
bool IsHiddenDestination(std::string_view word) {
  static constexpr std::string_view kHidden[] = {
      "stylesheet", "info", "pict", "object", "header", "footer", "headerl", "headerr",
      "headerf", "footerl", "footerr", "footerf", "footnote", "fldinst", "themedata",
      "colorschememapping", "latentstyles", "datastore", "xmlnstbl", "listtable",
      "listoverridetable", "rsidtbl", "generator", "filetbl", "revtbl", "bkmkstart",
      "bkmkend", "nonshppict", "annotation", "atnid", "atnauthor", "template"};
  // Looked up for every control word that reaches the formatting chain, tables included, so these
  // names hide their group's content even without a preceding \*.
  return std::find(std::begin(kHidden), std::end(kHidden), word) != std::end(kHidden);
}

class TRtfReader {
 public:
  TRtfReader(std::string_view rtf, QTextDocument& doc, const QFont& base)
      : m_rtf(rtf), m_cursor(&doc), m_base(base) {}

  // m_groups[0] is the level outside any brace and m_groups[1] the "{\rtf" group; m_run starts
  // equal to the top state, so the first plain character starts no new run.
  void Run() {
    m_groups.push_back(TGroupState{});
    m_run = m_groups.back();
    const size_t n = m_rtf.size();
    while (m_pos < n) {
      const unsigned char c = static_cast<unsigned char>(m_rtf[m_pos]);
      if (c == '{') {
        ++m_pos;
        m_skip = 0;
        // The child starts as a copy of its parent, and m_groupStart lets a following \* mark the
        // group ignorable.
        m_groups.push_back(m_groups.back());
        m_groupStart = true;
        continue;
      }
      if (c == '}') {
        ++m_pos;
        m_skip = 0;
        EndGroup();
        continue;
      }
      if (c == '\\') {
        ++m_pos;
        ControlWord();
        m_groupStart = m_ignorable;  // "{\*" still stands at the start of its group
        continue;
      }
      ++m_pos;
      m_groupStart = false;
      if (c == '\r' || c == '\n') continue;  // line breaks in RTF source mean nothing
      if (c == '\t') {
        Char(u'\t');
        continue;
      }
      if (c < 0x20) continue;
      // ';' ends an entry only in the font and colour tables; in text it is an ordinary character.
      if (c == ';' && (State().Dest == dFontTable || State().Dest == dColorTable)) {
        EndTableEntry();
        continue;
      }
      Char(Cp1252ToUnicode(c));
    }
    // Also reached when the document group has closed, since EndGroup moves m_pos to the end; the
    // last paragraph gets its alignment here.
    Flush();
    ApplyBlockFormat();
  }

 private:
  TGroupState& State() { return m_groups.back(); }

  void EndGroup() {
    m_groupStart = false;
    if (m_groups.size() <= 1) return;  // a stray brace
    if (m_groups.size() == 2) {
      // The document's own group closes: what follows is not read, and its last
      // paragraph keeps the properties it had.
      m_pos = m_rtf.size();
      return;
    }
    // Read before popping, because the pop restores the parent's destination.
    const TDest dest = State().Dest;
    m_groups.pop_back();
    if (dest == dFontTable) CommitFont();  // an entry may end with its group, not with ";"
  }

  // A character of the current destination, or one skipped after \uN.
  void Char(char16_t ch) {
    if (m_skip > 0) {
      --m_skip;
      return;
    }
    switch (State().Dest) {
      case dText:
        // A change of look closes the gathered run first, so it keeps the format it was gathered
        // with, and only then does m_run take the new look.
        if (!State().SameLook(m_run)) {
          Flush();
          m_run = State();
        }
        m_text.push_back(QChar(ch));
        break;
      case dFontTable:
        m_fontName.push_back(QChar(ch));
        break;
      // Colour table text (the ';' aside) and skipped destinations show nothing.
      default:
        break;
    }
  }

  void EndTableEntry() {
    if (State().Dest == dColorTable) {
      // An entry without components is the automatic colour (entry 0, as a rule).
      m_colors.push_back(m_colorSet ? QColor(m_red, m_green, m_blue) : QColor());
      // The next entry starts unset, so a bare ";" again gives an invalid, automatic colour.
      m_red = m_green = m_blue = 0;
      m_colorSet = false;
    } else {
      CommitFont();
    }
  }

  // Called at ';', at the next \fN and when a font-table group closes. A blank name leaves its
  // index as it was, and a repeated index takes the later name.
  void CommitFont() {
    if (m_fontIndex >= 0) {
      const QString name = m_fontName.trimmed();
      if (!name.isEmpty()) m_fonts[m_fontIndex] = name;
    }
    m_fontIndex = -1;
    m_fontName.clear();
  }

  void ControlWord() {
    const size_t n = m_rtf.size();
    // A backslash at the very end of the input yields nothing.
    if (m_pos >= n) return;
    const unsigned char c = static_cast<unsigned char>(m_rtf[m_pos]);
    if (!IsLetter(c)) {
      ++m_pos;
      ControlSymbol(c);
      return;
    }
    const size_t start = m_pos;
    while (m_pos < n && IsLetter(static_cast<unsigned char>(m_rtf[m_pos])) && m_pos - start < 32) ++m_pos;
    const std::string_view word = m_rtf.substr(start, m_pos - start);
    bool hasParam = false;
    bool negative = false;
    int64_t param = 0;
    // '-' belongs to the number only when a digit follows: "\fs-4" gives -4.
    if (m_pos < n && m_rtf[m_pos] == '-' && m_pos + 1 < n && IsDigit(static_cast<unsigned char>(m_rtf[m_pos + 1]))) {
      negative = true;
      ++m_pos;
    }
    for (int digits = 0; m_pos < n && IsDigit(static_cast<unsigned char>(m_rtf[m_pos])); ++m_pos, ++digits) {
      hasParam = true;
      if (digits < 10) param = param * 10 + (m_rtf[m_pos] - '0');
    }
    if (negative) param = -param;
    param = std::clamp<int64_t>(param, INT32_MIN, INT32_MAX);
    if (m_pos < n && m_rtf[m_pos] == ' ') ++m_pos;  // the delimiter belongs to the word
    Word(word, hasParam, static_cast<int>(param));
  }

  void ControlSymbol(unsigned char c) {
    switch (c) {
      case '\\':
      case '{':
      case '}':
        Char(c);
        break;
      case '\'': {
        const size_t n = m_rtf.size();
        int value = 0;
        int digits = 0;
        // One or two hex digits; at the end of input "\'e" gives 0x0E, and with no digit the
        // escape yields nothing.
        while (digits < 2 && m_pos < n) {
          const int h = HexDigit(static_cast<unsigned char>(m_rtf[m_pos]));
          if (h < 0) break;
          value = value * 16 + h;
          ++m_pos;
          ++digits;
        }
        if (digits > 0) Char(Cp1252ToUnicode(static_cast<unsigned char>(value)));
        break;
      }
      case '~':
        Char(u'\u00A0');
        break;
      case '_':
        Char(u'\u2011');
        break;
      case '-':
        if (m_skip > 0) --m_skip;  // an optional hyphen shows nothing
        break;
      case '*':
        // \* counts only right after '{'; elsewhere it marks nothing. m_ignorable is read and
        // cleared by the next Word.
        if (m_groupStart) m_ignorable = true;
        return;  // \* only marks the word that follows
      case '\r':
      case '\n':
        // A backslash before a source line break ends the paragraph.
        Word("par", false, 0);
        break;
      case '\t':
        Char(u'\t');
        break;
      default:
        // Other symbols show nothing but still count as one fallback character.
        if (m_skip > 0) --m_skip;
        break;
    }
    // Any symbol other than \* clears the mark, so it reaches only a word that directly follows.
    m_ignorable = false;
  }

  void Word(std::string_view w, bool hasParam, int p) {
    const bool ignorable = std::exchange(m_ignorable, false);
    // \bin is exempt because its data must still be stepped over; it does not use up a fallback
    // character.
    if (m_skip > 0 && w != "bin") {
      --m_skip;  // after \uN a control word counts as one skipped character
      return;
    }
    TGroupState& st = State();
    // "\b" and "\b1" switch on, "\b0" switches off.
    auto onOff = [&](bool& flag) { flag = !hasParam || p != 0; };

    // Nested groups inherit dSkip, so "{\*\foo {a}{b}}" drops everything up to its closing brace;
    // only \bin is heeded, so its bytes cannot be taken for braces.
    if (st.Dest == dSkip) {
      if (w == "bin") SkipBinary(hasParam ? p : 0);
      return;
    }
    // Checked before the ignorable mark, so "{\*\fonttbl" is still read as a font table.
    if (w == "fonttbl") {
      st.Dest = dFontTable;
      m_fontIndex = -1;
      m_fontName.clear();
    } else if (w == "colortbl") {
      st.Dest = dColorTable;
      m_red = m_green = m_blue = 0;
      m_colorSet = false;
    } else if (ignorable) {
      st.Dest = dSkip;  // {\*\word ...}: a destination we do not know
    } else if (IsHiddenDestination(w)) {
      st.Dest = dSkip;
    } else if (st.Dest == dFontTable) {
      if (w == "f" && hasParam) {
        CommitFont();
        m_fontIndex = p;
        m_fontName.clear();
      } else if (w == "u" && hasParam) {
        // The low 16 bits: negative numbers reach code units above 0x7FFF, e.g. -10179 gives
        // 0xD83D, and two such halves form a character beyond 16 bits.
        Char(static_cast<char16_t>(p & 0xFFFF));
        // Set after Char so the character itself is not skipped.
        m_skip = st.SkipAfterUnicode;
      }
    } else if (st.Dest == dColorTable) {
      // A component word without a number sets 0; values are cut to 0..255.
      const int v = std::clamp(p, 0, 255);
      if (w == "red") m_red = v, m_colorSet = true;
      else if (w == "green") m_green = v, m_colorSet = true;
      else if (w == "blue") m_blue = v, m_colorSet = true;
    } else if (w == "deff") {
      // Used for text whose Font is -1 and by \plain.
      m_defaultFont = p;
    } else if (w == "b") {
      onOff(st.Bold);
    } else if (w == "i") {
      onOff(st.Italic);
    } else if (w == "ul") {
      onOff(st.Underline);
    } else if (w == "ulnone") {
      st.Underline = false;
    } else if (w == "strike") {
      onOff(st.Strike);
    } else if (w == "f") {
      st.Font = hasParam ? p : -1;
    } else if (w == "fs") {
      // \fs0, a negative size or no number falls back to the base size.
      st.HalfPoints = hasParam && p > 0 ? std::min(p, kMaxHalfPoints) : 0;
    } else if (w == "cf") {
      st.Color = std::max(p, 0);
    } else if (w == "cb" || w == "highlight") {
      st.Background = std::max(p, 0);
    } else if (w == "plain") {
      st.ResetCharacter(m_defaultFont);
    } else if (w == "pard") {
      st.Align = Qt::AlignLeft;
    } else if (w == "ql") {
      st.Align = Qt::AlignLeft;
    } else if (w == "qr") {
      st.Align = Qt::AlignRight;
    } else if (w == "qc") {
      st.Align = Qt::AlignHCenter;
    } else if (w == "qj") {
      st.Align = Qt::AlignJustify;
    } else if (w == "uc") {
      st.SkipAfterUnicode = std::clamp(p, 0, 16);
    } else if (w == "u" && hasParam) {
      Char(static_cast<char16_t>(p & 0xFFFF));
      m_skip = st.SkipAfterUnicode;
    } else if (w == "par" || w == "sect" || w == "page") {
      Paragraph();
    } else if (w == "line") {
      Char(u'\u2028');
    } else if (w == "tab") {
      Char(u'\t');
    } else if (w == "bin") {
      SkipBinary(hasParam ? p : 0);
    } else if (w == "emdash") {
      Char(u'\u2014');
    } else if (w == "endash") {
      Char(u'\u2013');
    } else if (w == "bullet") {
      Char(u'\u2022');
    } else if (w == "lquote") {
      Char(u'\u2018');
    } else if (w == "rquote") {
      Char(u'\u2019');
    } else if (w == "ldblquote") {
      Char(u'\u201C');
    } else if (w == "rdblquote") {
      Char(u'\u201D');
    } else if (w == "emspace") {
      Char(u'\u2003');
    } else if (w == "enspace") {
      Char(u'\u2002');
    }
  }

  // Never steps past the end of input; a count of zero or less skips nothing.
  void SkipBinary(int count) {
    const size_t left = m_rtf.size() - m_pos;
    m_pos += std::min<size_t>(left, count > 0 ? static_cast<size_t>(count) : 0);
  }

  void Paragraph() {
    // Paragraph ends inside tables or skipped destinations are ignored.
    if (State().Dest != dText) return;
    // Order matters: the text is flushed and the alignment set on the block that ends, before a
    // new one opens.
    Flush();
    ApplyBlockFormat();
    m_cursor.insertBlock();
  }

  void ApplyBlockFormat() {
    // The alignment in force when a paragraph ends holds for the whole block, so "\qc centred\par"
    // centres that line.
    QTextBlockFormat bf = m_cursor.blockFormat();
    bf.setAlignment(State().Align);
    m_cursor.setBlockFormat(bf);
  }

  QTextCharFormat Format(const TGroupState& s) const {
    QTextCharFormat f;
    QString family = m_base.family();
    // An unknown font index keeps the base family: \f9 with no entry 9 shows in the base font.
    if (auto it = m_fonts.find(s.Font >= 0 ? s.Font : m_defaultFont); it != m_fonts.end()) family = it->second;
    f.setFontFamilies(QStringList{family});
    if (s.HalfPoints > 0) {
      // Half-points to points: \fs21 gives 10.5 pt.
      f.setFontPointSize(s.HalfPoints / 2.0);
    } else if (m_base.pointSizeF() > 0) {
      // A base font sized in pixels has no point size, and then none is set.
      f.setFontPointSize(m_base.pointSizeF());
    }
    f.setFontWeight(s.Bold ? QFont::Bold : QFont::Normal);
    f.setFontItalic(s.Italic);
    f.setFontUnderline(s.Underline);
    f.setFontStrikeOut(s.Strike);
    // Index 0, an index past the table and an automatic entry set no brush, so the document's
    // default shows.
    if (s.Color > 0 && s.Color < static_cast<int>(m_colors.size()) && m_colors[s.Color].isValid())
      f.setForeground(m_colors[s.Color]);
    if (s.Background > 0 && s.Background < static_cast<int>(m_colors.size()) && m_colors[s.Background].isValid())
      f.setBackground(m_colors[s.Background]);
    return f;
  }

  void Flush() {
    if (m_text.isEmpty()) return;
    m_cursor.insertText(m_text, Format(m_run));
    m_text.clear();
  }

  std::string_view m_rtf;
  size_t m_pos = 0;
  QTextCursor m_cursor;
  QFont m_base;
  std::vector<TGroupState> m_groups;  // a vector, not recursion: any nesting depth is safe
  TGroupState m_run;                  // the look of the text gathered in m_text
  QString m_text;
  // True right after '{', and after a \* that marked something.
  bool m_groupStart = false;
  // Set by \* at a group's start and consumed by the next control word.
  bool m_ignorable = false;
  int m_skip = 0;  // characters still to drop after \uN

  // Font names by \fN number; numbers need not be consecutive.
  std::map<int, QString> m_fonts;
  int m_defaultFont = 0;
  // The \fN of the font entry being read; -1 when none is open.
  int m_fontIndex = -1;
  QString m_fontName;

  // Colour entries in table order, so \cf1 picks the second entry.
  std::vector<QColor> m_colors;
  bool m_colorSet = false;
  int m_red = 0, m_green = 0, m_blue = 0;
};

}  // namespace

// Bytes below 0x80 and from 0xA0 up map to the same code point, e.g. 0xE4 to U+00E4; only
// 0x80..0x9F go through the table.
char16_t Cp1252ToUnicode(unsigned char b) {
  static constexpr char16_t k80[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  return b >= 0x80 && b < 0xA0 ? k80[b - 0x80] : static_cast<char16_t>(b);
}

bool RtfToDocument(std::string_view Rtf, QTextDocument& Doc, const QFont* BaseFont) {
  // Cleared first so that both the RTF and the plain-text path replace the old content.
  Doc.clear();
  const QFont base = BaseFont ? *BaseFont : Doc.defaultFont();
  std::string_view head = Rtf;
  while (!head.empty() && (head.front() == ' ' || head.front() == '\r' || head.front() == '\n' || head.front() == '\t'))
    head.remove_prefix(1);
  // Only the five-character prefix is checked, so no version number is needed; leading blanks were
  // passed over just above.
  if (head.substr(0, 5) != "{\\rtf") {
    QTextCursor c(&Doc);
    QTextCharFormat f;
    f.setFont(base);
    // The whole input, leading blanks included, goes in as UTF-8 in the base font.
    c.insertText(QString::fromUtf8(Rtf.data(), static_cast<qsizetype>(Rtf.size())), f);
    return false;
  }
  TRtfReader(head, Doc, base).Run();
  return true;
}
