/*
 * Checks RtfToDocument two ways. HTML is turned into RTF by HtmlToRtf and read back, so the
 * expected looks come from what the converter writes, and hand-written RTF checks the text and
 * formatting the reader gives. Runs lists every fragment of every block with its char format, and
 * RunOf picks the first one holding a piece of text. A table of named cases compares only the text
 * through Plain, while the single TESTs check formats, paragraph alignment, the return value and
 * deep nesting.
 */
#include "uRtfReader.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <string>
#include <vector>

#include "uHtml2RTF.h"

namespace {

// One fragment: text that shares a single char format.
struct TRun {
  QString Text;
  QTextCharFormat Format;
};

// Walks the blocks in order and each block's fragments in order, so runs come back in document
// order.
std::vector<TRun> Runs(const QTextDocument& doc) {
  std::vector<TRun> runs;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it)
      runs.push_back({it.fragment().text(), it.fragment().charFormat()});
  return runs;
}

// The run that holds Text (the first one).
TRun RunOf(const QTextDocument& doc, const QString& text) {
  // First match wins, so a searched text must not also occur in an earlier run.
  for (const TRun& r : Runs(doc))
    if (r.Text.contains(text)) return r;
  // A missing run fails the test but still returns an empty TRun, so the caller goes on with a
  // default format.
  ADD_FAILURE() << "no run holds " << text.toStdString();
  return {};
}

QString FromHtml(const std::string& html, QTextDocument& doc, const THtmlFont* base = nullptr) {
  std::string rtf;
  HtmlToRtf(html, base, rtf);
  // The RTF is printed with a failure, so the converter's output can be seen.
  EXPECT_TRUE(RtfToDocument(rtf, doc)) << rtf;
  // toPlainText turns paragraph separators into '\n', which the expected strings use.
  return doc.toPlainText();
}

QString Plain(const std::string& rtf) {
  QTextDocument doc;
  RtfToDocument(rtf, doc);
  // toRawText keeps U+2028 and U+00A0, which toPlainText would replace; here only paragraph
  // separators become '\n'.
  return doc.toRawText().replace(QChar::ParagraphSeparator, u'\n');
}

// What the converter writes must come back with the look the HTML asked for.
TEST(RtfReaderOnConverterOutput, BoldTextInTheDefaultFont) {
  QTextDocument doc;
  EXPECT_EQ(FromHtml("<b>Hi</b>", doc), "Hi");
  const TRun r = RunOf(doc, "Hi");
  EXPECT_EQ(r.Format.fontWeight(), QFont::Bold);
  EXPECT_EQ(r.Format.fontPointSize(), 8);
  EXPECT_EQ(r.Format.fontFamilies().toStringList(), QStringList{"Sans Serif"});
  EXPECT_EQ(r.Format.foreground().color(), QColor(0, 0, 0));
}

TEST(RtfReaderOnConverterOutput, FontSizeColourAndNameAndWhatFollowsThem) {
  QTextDocument doc;
  EXPECT_EQ(FromHtml("<b><font name=Arial size=10pt color=#800000>red</font>after</b>", doc), "redafter");
  const TRun red = RunOf(doc, "red");
  EXPECT_EQ(red.Format.fontPointSize(), 10);
  EXPECT_EQ(red.Format.foreground().color(), QColor(128, 0, 0));
  EXPECT_EQ(red.Format.fontFamilies().toStringList(), QStringList{"Arial"});
  EXPECT_EQ(red.Format.fontWeight(), QFont::Bold);
  // The font group has closed here, so size, colour and family are the outer ones again.
  const TRun after = RunOf(doc, "after");
  EXPECT_EQ(after.Format.fontPointSize(), 8);
  EXPECT_EQ(after.Format.foreground().color(), QColor(0, 0, 0));
  EXPECT_EQ(after.Format.fontFamilies().toStringList(), QStringList{"Sans Serif"});
}

TEST(RtfReaderOnConverterOutput, StylesEndWhereTheirTagsClose) {
  QTextDocument doc;
  EXPECT_EQ(FromHtml("<b><i>a</i><u>b</u>c<h1>d</h1><h7>e</h7></b>", doc), "abcde");
  EXPECT_TRUE(RunOf(doc, "a").Format.fontItalic());
  EXPECT_FALSE(RunOf(doc, "a").Format.fontUnderline());
  EXPECT_TRUE(RunOf(doc, "b").Format.fontUnderline());
  EXPECT_FALSE(RunOf(doc, "b").Format.fontItalic());
  EXPECT_FALSE(RunOf(doc, "c").Format.fontUnderline());
  EXPECT_EQ(RunOf(doc, "d").Format.fontPointSize(), 6);
  EXPECT_EQ(RunOf(doc, "e").Format.fontPointSize(), 27);
}

TEST(RtfReaderOnConverterOutput, LineBreaksAndListItemsMakeParagraphs) {
  QTextDocument doc;
  EXPECT_EQ(FromHtml("<b>one<br>two<li>three</b>", doc), "one\ntwo\nthree");
  // Each <br> and <li> ends a paragraph, giving three blocks for three lines.
  EXPECT_EQ(doc.blockCount(), 3);
}

TEST(RtfReaderOnConverterOutput, TextComesBackAsWritten) {
  // Braces, backslashes, entities, non-ASCII text and a character beyond 16 bits.
  QTextDocument doc;
  EXPECT_EQ(FromHtml("<b>{x}\\y &lt;&amp;&gt; &quot;Gr\xC3\xBC\xC3\x9F" "e&quot; \xF0\x9F\x98\x80 &euro;</b>", doc),
            QString::fromUtf8("{x}\\y <&> \"Gr\xC3\xBC\xC3\x9F" "e\" \xF0\x9F\x98\x80 \xE2\x82\xAC"));
}

TEST(RtfReaderOnConverterOutput, BaseFontHandedToTheConverter) {
  const THtmlFont base{12, 0xFF0000, "Courier New"};
  QTextDocument doc;
  EXPECT_EQ(FromHtml("<i>x</i>", doc, &base), "x");
  const TRun r = RunOf(doc, "x");
  EXPECT_EQ(r.Format.fontPointSize(), 12);
  EXPECT_EQ(r.Format.foreground().color(), QColor(0, 0, 255));
  EXPECT_EQ(r.Format.fontFamilies().toStringList(), QStringList{"Courier New"});
}

TEST(RtfReaderOnConverterOutput, ADriverDescription) {
  QTextDocument doc;
  const QString text = FromHtml(
      "<FONT name=\"MS Sans Serif\" size=\"10pt\"><b>Tarvo</b> bootloader driver<br>"
      "Flashes <i>Intel HEX</i> files over COM ports.</FONT>",
      doc);
  EXPECT_EQ(text, "Tarvo bootloader driver\nFlashes Intel HEX files over COM ports.");
  EXPECT_EQ(RunOf(doc, "Tarvo").Format.fontWeight(), QFont::Bold);
  EXPECT_EQ(RunOf(doc, "Tarvo").Format.fontPointSize(), 10);
  EXPECT_EQ(RunOf(doc, "Tarvo").Format.fontFamilies().toStringList(), QStringList{"MS"});
  EXPECT_TRUE(RunOf(doc, "Intel").Format.fontItalic());
}

// One named text case; Name becomes the test's name through the lambda that closes the
// instantiation.
struct TPlainCase {
  const char* Name;
  std::string Rtf;
  QString Text;
};

class RtfReaderText : public ::testing::TestWithParam<TPlainCase> {};

// Only the text is compared; formats are checked by the TESTs below. In
// SourceLineBreaksMeanNothing a backslash before "\r\n" is a paragraph, while a bare "\r\n" is
// dropped.
TEST_P(RtfReaderText, ReadsTheText) { EXPECT_EQ(Plain(GetParam().Rtf), GetParam().Text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RtfReaderText,
    ::testing::Values(
        TPlainCase{"LineAndTab", "{\\rtf1 a\\line b\\tab c}", QString::fromUtf16(u"a\u2028b\tc")},
        TPlainCase{"SourceLineBreaksMeanNothing", "{\\rtf1 a\r\nb\\\r\nc}", "ab\nc"},
        TPlainCase{"IgnorableDestination", "{\\rtf1{\\*\\generator Writer 1.0;}x}", "x"},
        TPlainCase{"UnknownIgnorableWithGroups", "{\\rtf1{\\*\\foo {a}{b}}x}", "x"},
        TPlainCase{"StyleSheetAndInfo", "{\\rtf1{\\stylesheet{\\s0 Normal;}}{\\info{\\title T}}x}", "x"},
        TPlainCase{"UnicodeSkipsItsFallback", "{\\rtf1\\u228?x}", QString::fromUtf16(u"\u00E4x")},
        TPlainCase{"UnicodeWithoutFallback", "{\\rtf1\\uc0\\u228 x}", QString::fromUtf16(u"\u00E4x")},
        TPlainCase{"UnicodeFallbackOfTwo", "{\\rtf1\\uc2\\u228 ab x}", QString::fromUtf16(u"\u00E4 x")},
        TPlainCase{"UnicodeFallbackAsHexEscape", "{\\rtf1\\u8364\\'80x}", QString::fromUtf16(u"\u20ACx")},
        TPlainCase{"UnicodeCountIsScoped", "{\\rtf1{\\uc0 \\u228 a}\\u228 bc}", QString::fromUtf16(u"\u00E4a\u00E4c")},
        TPlainCase{"NegativeUnicode", "{\\rtf1\\u-10179?\\u-8704?}", QString::fromUtf8("\xF0\x9F\x98\x80")},
        TPlainCase{"CodePageEscapes", "{\\rtf1\\ansi\\ansicpg1252 \\'e4\\'80\\'9f}", QString::fromUtf16(u"\u00E4\u20AC\u0178")},
        TPlainCase{"Symbols", "{\\rtf1 a\\~b\\_c\\-d\\emdash\\bullet\\{\\}\\\\}", QString::fromUtf16(u"a\u00A0b\u2011cd\u2014\u2022{}\\")},
        TPlainCase{"BinaryDataIsSkipped", "{\\rtf1{\\*\\blip \\bin3 }}}}x}", "x"},
        TPlainCase{"BinaryInTextIsSkipped", "{\\rtf1 a\\bin2 {}b}", "ab"},
        TPlainCase{"MissingClosingBrace", "{\\rtf1 abc", "abc"},
        TPlainCase{"TextAfterTheDocumentIsNotRead", "{\\rtf1 abc}}}def", "abc"},
        TPlainCase{"CutOffControlWord", "{\\rtf1 a\\", "a"},
        TPlainCase{"CutOffHexEscape", "{\\rtf1 a\\'e", QString::fromUtf16(u"a\u000E")},
        TPlainCase{"UnicodeWithoutNumber", "{\\rtf1 a\\u}", "a"},
        TPlainCase{"UnknownWordsAreReadPast", "{\\rtf1\\viewkind4\\sa200\\sl276\\slmult1 x\\nosupersub}", "x"},
        TPlainCase{"HugeNumbers", "{\\rtf1\\fs999999999999999\\u99999999999 x}", QString::fromUtf16(u"\uFFFF")},
        TPlainCase{"LeadingBlanks", " \r\n{\\rtf1 x}", "x"},
        TPlainCase{"NotRtfIsPlainText", "hello <b>{\\b x}", "hello <b>{\\b x}"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Any text starting with "{\rtf" counts as RTF, even without its closing brace.
TEST(RtfReader, PlainTextReportsFalse) {
  QTextDocument doc;
  EXPECT_FALSE(RtfToDocument("just text", doc));
  EXPECT_TRUE(RtfToDocument("{\\rtf1 x", doc));
}

TEST(RtfReader, ReplacesWhatTheDocumentHeld) {
  QTextDocument doc;
  doc.setPlainText("old");
  RtfToDocument("{\\rtf1 new}", doc);
  EXPECT_EQ(doc.toPlainText(), "new");
}

// 200000 nested groups; the reader keeps group states in a vector, so depth costs memory, not call
// stack.
TEST(RtfReader, DeepNestingNeedsNoStack) {
  const size_t depth = 200000;
  EXPECT_EQ(Plain("{\\rtf1 " + std::string(depth, '{') + "x" + std::string(depth, '}') + "}"), "x");
}

TEST(RtfReader, ColourTableWithAutomaticEntryAndHighlight) {
  QTextDocument doc;
  // Entry 0 is the bare ';' (automatic), 1 is red and 2 is blue; \cf0 and \cf7 set no brush, since
  // 0 is automatic and 7 lies past the table.
  RtfToDocument("{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\\cf1 r\\cf0 a\\cf7 b\\highlight2 h}", doc);
  EXPECT_EQ(RunOf(doc, "r").Format.foreground().color(), QColor(255, 0, 0));
  EXPECT_FALSE(RunOf(doc, "a").Format.hasProperty(QTextFormat::ForegroundBrush));
  EXPECT_FALSE(RunOf(doc, "b").Format.hasProperty(QTextFormat::ForegroundBrush));  // no entry 7
  EXPECT_EQ(RunOf(doc, "h").Format.background().color(), QColor(0, 0, 255));
}

TEST(RtfReader, FontTableWithAndWithoutEntryGroups) {
  QTextDocument doc;
  // \deff1 makes the second entry the font of text before any \f. The third entry is a group whose
  // \*\panose subgroup is skipped and whose name ends with its closing brace, not with a ';'. \f9
  // has no entry and falls back to the document's default family.
  RtfToDocument("{\\rtf1\\deff1{\\fonttbl\\f0\\fswiss Arial;\\f1\\fmodern Courier New;{\\f2{\\*\\panose 0}Gr\\'fcn}}"
                "a\\f0 b\\f2 c\\f9 d}",
                doc);
  EXPECT_EQ(RunOf(doc, "a").Format.fontFamilies().toStringList(), QStringList{"Courier New"});
  EXPECT_EQ(RunOf(doc, "b").Format.fontFamilies().toStringList(), QStringList{"Arial"});
  EXPECT_EQ(RunOf(doc, "c").Format.fontFamilies().toStringList(), QStringList{QString::fromUtf16(u"Gr\u00FCn")});
  EXPECT_EQ(RunOf(doc, "d").Format.fontFamilies().toStringList(), QStringList{doc.defaultFont().family()});
}

TEST(RtfReader, GroupsAndPlainScopeCharacterFormatting) {
  QTextDocument doc;
  // \plain drops the bold set earlier in the same group; \b1 switches bold on and \b0 off; the
  // styles of the {\i\strike b} group end with it.
  RtfToDocument("{\\rtf1\\b a{\\i\\strike b}c\\plain d\\b1 e\\b0 f}", doc);
  EXPECT_EQ(RunOf(doc, "a").Format.fontWeight(), QFont::Bold);
  EXPECT_TRUE(RunOf(doc, "b").Format.fontItalic());
  EXPECT_TRUE(RunOf(doc, "b").Format.fontStrikeOut());
  EXPECT_FALSE(RunOf(doc, "c").Format.fontItalic());
  EXPECT_EQ(RunOf(doc, "c").Format.fontWeight(), QFont::Bold);
  EXPECT_EQ(RunOf(doc, "d").Format.fontWeight(), QFont::Normal);
  EXPECT_EQ(RunOf(doc, "e").Format.fontWeight(), QFont::Bold);
  EXPECT_EQ(RunOf(doc, "f").Format.fontWeight(), QFont::Normal);
}

TEST(RtfReader, ParagraphAlignment) {
  QTextDocument doc;
  // Each paragraph takes the alignment in force when it ends: \pard resets to left, and the last
  // block gets \qr at the end of input.
  RtfToDocument("{\\rtf1\\qc centred\\par\\pard left\\par\\qr right}", doc);
  ASSERT_EQ(doc.blockCount(), 3);
  EXPECT_EQ(doc.findBlockByNumber(0).blockFormat().alignment(), Qt::AlignHCenter);
  EXPECT_EQ(doc.findBlockByNumber(1).blockFormat().alignment(), Qt::AlignLeft);
  EXPECT_EQ(doc.findBlockByNumber(2).blockFormat().alignment(), Qt::AlignRight);
}

TEST(RtfReader, SizesOutsideTheRangeFallBack) {
  QTextDocument doc;
  QFont base("Arial");
  base.setPointSize(11);
  // \fs0 and \fs-4 fall back to the base 11 pt; \fs99999 is cut to 3276 half-points, 1638 pt.
  RtfToDocument("{\\rtf1\\fs0 a\\fs-4 b\\fs99999 c}", doc, &base);
  EXPECT_EQ(RunOf(doc, "a").Format.fontPointSize(), 11);
  EXPECT_EQ(RunOf(doc, "b").Format.fontPointSize(), 11);
  EXPECT_EQ(RunOf(doc, "c").Format.fontPointSize(), 1638);
}

TEST(RtfReader, Cp1252) {
  // Outside 0x80..0x9F a byte is its own code point.
  EXPECT_EQ(Cp1252ToUnicode(0x41), u'A');
  EXPECT_EQ(Cp1252ToUnicode(0x80), u'\u20AC');
  EXPECT_EQ(Cp1252ToUnicode(0x81), u'\u0081');
  EXPECT_EQ(Cp1252ToUnicode(0x9F), u'\u0178');
  EXPECT_EQ(Cp1252ToUnicode(0xE4), u'\u00E4');
}

}  // namespace
