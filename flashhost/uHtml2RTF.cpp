/*
 * Converts a small HTML subset into an RTF document. ParseHtml builds a tree, which WalkHtmlTree
 * visits in document order. For each node RenderHtmlNode writes RTF control words for text and for
 * the B, I, U, BR, LI, FONT and H tags into one TRtfRenderState. Its font stack saves the current
 * font on each opening FONT or heading tag and restores it on the closing one. Fonts and colours
 * are numbered on first use during rendering, so HtmlToRtf builds their tables only after the walk
 * and places them in the header before the body.
 */
#include "uHtml2RTF.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HexDigit.h"
#include "WideString.h"
#include "uKLT.h"
#include "uKLTString.h"
#include "uHtmlParse.h"

namespace {

// Every font size written, whether base or parsed, is clamped into this range of points.
constexpr int kMinPoints = 1;
constexpr int kMaxPoints = 1638;

// Only ASCII letters are folded, so tag and attribute names compare case-blind without depending
// on the locale.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// A whole 32-bit decimal integer with an optional sign; Default for anything else.
int32_t ReadDecimal(std::string_view s, int32_t Default) {
  // from_chars accepts '-' but not '+', so a single plus is stripped here. "+12" gives 12, while
  // "12px", "+", "" or a value beyond 32 bits gives Default.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Default;
  return v;
}

std::string Num(int64_t v) { return std::to_string(v); }

std::string UpperAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), AsciiUpper);
  return s;
}

// All that one conversion shares: the saved fonts of open FONT and heading tags, the font and
// colour lists for the tables, and the RTF body being built.
struct TRtfRenderState {
  std::vector<THtmlFont> FontStack;
  std::vector<uint32_t> Colors;                            // RGB, order of first use
  std::vector<std::pair<std::string, std::string>> Fonts;  // name, "\fN"
  // Where each colour and each font name (in upper case) first went into the lists, so
  // that a long description with many of them is not searched through for every tag.
  std::unordered_map<uint32_t, int> ColorAt;
  std::unordered_map<std::string, size_t> FontAt;
  THtmlFont Current;
  std::vector<std::string> Attributes;  // of the FONT tag parsed last
  std::string Output;
};

const std::string& FontRef(TRtfRenderState& st, const std::string& name) {
  // The key is the upper-case name, so "Arial" and "ARIAL" share one entry and the table keeps the
  // first spelling. A new entry's number is the list's size before it is added, so the base font,
  // added first, is \f0 as \deff0 expects.
  auto [at, fresh] = st.FontAt.try_emplace(UpperAscii(name), st.Fonts.size());
  if (fresh) st.Fonts.emplace_back(name, "\\f" + Num(static_cast<int64_t>(st.Fonts.size())));
  return st.Fonts[at->second].second;
}

int ColorIndex(TRtfRenderState& st, uint32_t color) {
  // Only the low 24 bits count, so values that differ only above them share one entry.
  color &= 0xFFFFFFu;
  // Numbering starts at 1 because the colour table begins with an empty entry 0; the first colour
  // used gets \cf1.
  auto [at, fresh] = st.ColorAt.try_emplace(color, static_cast<int>(st.Colors.size()) + 1);
  if (fresh) st.Colors.push_back(color);
  return at->second;
}

// RTF gives \fs in half-points: 12 points becomes \fs24.
int HalfPoints(int size) { return size * 2; }

// Value of the first "name=value" token for name; empty when there is none.
std::string AttributeValue(const std::vector<std::string>& attrs, std::string_view name) {
  for (const std::string& a : attrs) {
    size_t eq = a.find('=');
    // Tokens without '=' are skipped and names compare case-blind, so "SIZE=3" answers a query for
    // "size".
    if (eq != std::string::npos && SameTextAscii(std::string_view(a).substr(0, eq), name))
      return a.substr(eq + 1);
  }
  return {};
}

void PushFont(TRtfRenderState& st) { st.FontStack.push_back(st.Current); }

void PopFont(TRtfRenderState& st) {
  if (st.FontStack.empty()) return;  // an unmatched closing tag keeps the font
  st.Current = std::move(st.FontStack.back());
  st.FontStack.pop_back();
}

void AppendSizeAndColor(TRtfRenderState& st) {
  st.Output += "\\fs" + Num(HalfPoints(st.Current.Size)) + "\\cf" +
               Num(ColorIndex(st, st.Current.Color));
}

// H1 gives 6 points, rising to 27 for H7; any other second character keeps the current size.
int HeadingPoints(char level, int keep) {
  static constexpr int kSizes[] = {6, 9, 12, 15, 18, 22, 27};
  return level >= '1' && level <= '7' ? kSizes[level - '1'] : keep;
}

void RenderHtmlNode(const THtmlNode* node, TRtfRenderState& st) {
  // While no FONT or heading tag is open, every node, text or tag alike, first writes the base
  // size, colour and font reference.
  if (st.FontStack.empty()) {
    AppendSizeAndColor(st);
    st.Output += FontRef(st, st.Current.Name) + " ";
  }
  if (node->Kind == hnText) {
    // Text is escaped and written as it is; the control words before it already end in a space.
    st.Output += RtfEscapeText(node->Text);
    return;
  }
  std::string name = node->Tag.Name;
  std::transform(name.begin(), name.end(), name.begin(), AsciiUpper);
  // A leading '/' marks the closing form. A bare "/" or an empty name writes nothing more.
  const bool closing = !name.empty() && name[0] == '/';
  if (closing) name.erase(0, 1);
  if (name.empty()) return;

  if (name == "B") {
    st.Output += closing ? "\\b0 " : "\\b ";
  } else if (name == "I") {
    st.Output += closing ? "\\i0 " : "\\i ";
  } else if (name == "U") {
    st.Output += closing ? "\\ulnone " : "\\ul ";
  } else if (name == "BR" || name == "LI") {
    // A line break and a list item both start a new paragraph, and so do their closing forms.
    st.Output += "\r\n\\par ";
  } else if (name == "FONT") {
    if (!closing) {
      PushFont(st);
      // The attributes stay in the state after this tag. The closing FONT looks at them to decide
      // whether to write a font reference, so with nested FONT tags they are those of the tag
      // opened last.
      st.Attributes = ParseTagAttributes(node->Tag.Attributes);
      if (std::string v = AttributeValue(st.Attributes, "size"); !v.empty())
        st.Current.Size = ParseFontSize(v);
      if (std::string v = AttributeValue(st.Attributes, "color"); !v.empty())
        st.Current.Color = ParseHtmlColor(v);
      AppendSizeAndColor(st);
      // The name only picks the reference written here; the current font keeps its name.
      if (std::string v = AttributeValue(st.Attributes, "name"); !v.empty())
        st.Output += FontRef(st, v);
    } else {
      // The restored font's size and colour are written again, so the text after the tag looks as
      // it did before it.
      PopFont(st);
      AppendSizeAndColor(st);
      if (!AttributeValue(st.Attributes, "name").empty())
        st.Output += FontRef(st, st.Current.Name);
    }
    st.Output += " ";
  } else if (name.size() == 2 && name[0] == 'H') {
    if (!closing) {
      PushFont(st);
      st.Current.Size = HeadingPoints(name[1], st.Current.Size);
    } else {
      PopFont(st);
    }
    AppendSizeAndColor(st);
    st.Output += " ";
  }
}

// The node, then its children, then its following siblings, without recursion.
void WalkHtmlTree(const THtmlNode* root, TRtfRenderState& st) {
  std::vector<const THtmlNode*> pending;
  if (root) pending.push_back(root);
  while (!pending.empty()) {
    const THtmlNode* n = pending.back();
    pending.pop_back();
    RenderHtmlNode(n, st);
    // Next is pushed before Child, so the child is popped first and rendered with all its
    // descendants before the sibling.
    if (n->Next) pending.push_back(n->Next);
    if (n->Child) pending.push_back(n->Child);
  }
}

std::string BuildColorTable(const TRtfRenderState& st) {
  if (st.Colors.empty()) return {};
  // The empty entry after \colortbl is colour 0, the reader's automatic colour, which is why
  // ColorIndex counts from 1.
  std::string t = "{\\colortbl ;";
  for (uint32_t c : st.Colors)
    t += "\\red" + Num(c & 0xFF) + "\\green" + Num((c >> 8) & 0xFF) + "\\blue" +
         Num((c >> 16) & 0xFF) + ";";
  return t + "}";
}

std::string BuildFontTable(const TRtfRenderState& st) {
  if (st.Fonts.empty()) return {};
  std::string t = "{\\fonttbl";
  for (const auto& [name, ref] : st.Fonts) {
    std::string safe = name;
    std::erase(safe, ';');  // ends a font name in the table
    // \fnil leaves the font family unstated; the name is escaped like body text.
    t += "{" + ref + "\\fnil " + RtfEscapeText(safe) + ";}";
  }
  return t + "}";
}

}  // namespace

std::string RtfEscapeText(std::string_view Utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::u16string text = Utf8ToUtf16(Utf8);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u < 0x80) {
      // Control characters, CR and LF among them, and DEL are dropped, so line breaks come only
      // from BR and LI tags.
      if (u < 0x20 || u == 0x7F) continue;
      // Backslash and braces are RTF syntax, so each gets a backslash before it.
      if (u == '\\' || u == '{' || u == '}') out.push_back('\\');
      out.push_back(static_cast<char>(u));
      continue;
    }
    // A low surrogate that follows a high one is the second half of a real character, not a stray
    // byte.
    const bool afterHigh = i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF;
    if (u >= 0xDC80 && u <= 0xDCFF && !afterHigh) {
      // A byte that was not UTF-8 stands for itself in the document's code page.
      const unsigned b = u - 0xDC00u;
      // The byte follows \' as two lowercase hex digits: 0xDCE9 becomes \'e9.
      out += "\\'";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      continue;
    }
    out += "\\u" + Num(static_cast<int16_t>(u)) + "?";
  }
  return out;
}

uint32_t ParseHtmlColor(std::string_view S) {
  const auto digit = [&](size_t i) { return HexDigit(static_cast<unsigned char>(S[i])); };
  // Only exactly seven characters pass: '#' followed by six hex digits.
  bool ok = S.size() == 7 && S[0] == '#';
  for (size_t i = 1; ok && i < 7; ++i) ok = digit(i) >= 0;
  if (!ok) throw EHtmlConvertError("'" + std::string(S) + "' is not a valid colour value");
  auto byteAt = [&](size_t i) { return static_cast<uint32_t>(HexPair(S[i], S[i + 1])); };
  // The pair after '#' lands in the low byte, so red ends up lowest, the order that
  // BuildColorTable reads back.
  return byteAt(1) | byteAt(3) << 8 | byteAt(5) << 16;
}

int ParseFontSize(std::string_view S) {
  std::string t(S);
  int64_t points;
  // A size with "px" anywhere is read as pixels. Otherwise "pt" is removed and the number read as
  // points. Text that is no number, such as "big" or "10 px", gives 8 points.
  if (t.find("px") != std::string::npos) {
    ReplaceAll("px", "", t);
    // Far beyond any size the result is clamped to, and no overflow in the twips.
    const int pixels = std::clamp(ReadDecimal(t, 8), -100000, 100000);
    // A twip is a twentieth of a point, so the twips divided by 20 are whole points, with the
    // fraction dropped.
    points = PixelsToTwips(pixels, 0) / 20;
  } else {
    ReplaceAll("pt", "", t);
    points = ReadDecimal(t, 8);
  }
  // Example: "0" gives 1, "12pt" gives 12 and "99999" gives 1638.
  return static_cast<int>(std::clamp<int64_t>(points, kMinPoints, kMaxPoints));
}

void HtmlToRtf(std::string_view Html, const THtmlFont* BaseFont, std::string& Rtf) {
  // Empty HTML leaves Rtf as it was.
  if (Html.empty()) return;
  TRtfRenderState st;
  if (BaseFont) st.Current = *BaseFont;
  // The base size is clamped too, since it is written at top level with no FONT tag in between.
  st.Current.Size = std::clamp(st.Current.Size, kMinPoints, kMaxPoints);
  const THtmlTree tree = ParseHtml(Html);
  // The base font is registered first, so it is \f0, the default font that the header names.
  FontRef(st, st.Current.Name);
  WalkHtmlTree(tree.Root(), st);
  // The tables are built only now, because rendering is what adds the fonts and colours they list.
  std::string fonts = BuildFontTable(st);
  std::string colors = BuildColorTable(st);
  // The header sets code page 1252, the page in which the \' bytes written by RtfEscapeText are
  // read.
  Rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1031" + fonts + colors + st.Output + "}";
}
