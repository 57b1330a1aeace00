/*
 * Checks HtmlToRtf against exact RTF output. A table of cases runs each snippet through the
 * converter with the default font and compares the whole document with what Doc builds from the
 * fixed header, a font table, a colour table and the expected body. Separate tests cover empty
 * input, a base font, the screen's pixel density, malformed colours, very deep or long inputs, and
 * ParseHtmlColor. Expected bodies are spelled as runs of P followed by each node's own text or
 * control words, because every node outside FONT and H elements starts with that prefix.
 */
#include "uHtml2RTF.h"

#include "uKLT.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kHead = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1031";
const std::string kFonts = "{\\fonttbl{\\f0\\fnil Sans Serif;}}";
const std::string kBlack = "{\\colortbl ;\\red0\\green0\\blue0;}";
const std::string P = "\\fs16\\cf1\\f0 ";  // prefix of a node outside FONT and H elements

// The default tables hold the single default font and the one black entry that the default colour
// adds. Only cases that name a font or a colour pass their own tables.
std::string Doc(const std::string& body, const std::string& fonts = kFonts,
                const std::string& colors = kBlack) {
  return kHead + fonts + colors + body + "}";
}

struct Case {
  const char* name;
  std::string html;
  std::string rtf;
};

class HtmlToRtfTable : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToRtfTable, ConvertsExactly) {
  std::string rtf;
  HtmlToRtf(GetParam().html, nullptr, rtf);
  EXPECT_EQ(rtf, GetParam().rtf);
}

// Colour table after one #800000. Index 1 stays the base black, so the red is referenced as \cf2.
const std::string kRed128 = "{\\colortbl ;\\red0\\green0\\blue0;\\red128\\green0\\blue0;}";

// Sizes are in half points. 10pt gives \fs20, and 16px at 96 pixels per inch is 16*72/96 = 12
// points, so \fs24. The clamp gives \fs2 for -5 and \fs3276 for 1638 points, while 99999999999999
// is unreadable and falls back to 8, so \fs16. The smiley U+1F600 becomes the UTF-16 pair D83D
// DE00, written as the signed values -10179 and -8704. "&amp;lt;" ends as "<" because "&amp;" is
// replaced before "&lt;", while "&amp;euro;" stays "&euro;".
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToRtfTable,
    ::testing::Values(
        Case{"Bold", "<b>Hi</b>", Doc(P + "\\b " + P + "Hi" + P + "\\b0 ")},
        Case{"PlainText", "plain", Doc(P + "plain")},
        Case{"OnlyLeadingTextIsConverted", "Lead<b>x</b>", Doc(P + "Lead")},
        Case{"OnlyFirstTopLevelElement", "<b>x</b><i>y</i>",
             Doc(P + "\\b " + P + "x" + P + "\\b0 ")},
        Case{"Nested", "<b><i>x</i></b>",
             Doc(P + "\\b " + P + "\\i " + P + "x" + P + "\\i0 " + P + "\\b0 ")},
        Case{"Underline", "<u>x</u>", Doc(P + "\\ul " + P + "x" + P + "\\ulnone ")},
        Case{"UnmatchedCloseStaysInsideAndStillRenders", "<b>x</i>y</b>",
             Doc(P + "\\b " + P + "x" + P + "\\i0 " + P + "y" + P + "\\b0 ")},
        Case{"UnknownTagsWriteOnlyThePrefix", "<p>x</p>", Doc(P + P + "x" + P)},
        Case{"FontSizeAndColour", "<font size=10pt color=#800000>red</font>",
             Doc(P + "\\fs20\\cf2 red\\fs16\\cf1 ", kFonts, kRed128)},
        Case{"FontAttributesIgnoreCaseAndBlanksAroundEquals",
             "<FONT SIZE = 10 Color= '#800000'>x</FONT>",
             Doc(P + "\\fs20\\cf2 x\\fs16\\cf1 ", kFonts, kRed128)},
        Case{"FontColourUsedTwiceIsOneEntry",
             "<font color=#800000><font color=#800000>x</font></font>",
             Doc(P + "\\fs16\\cf2 \\fs16\\cf2 x\\fs16\\cf2 \\fs16\\cf1 ", kFonts, kRed128)},
        Case{"FirstSpellingAndFirstPlaceOfAFontAndColourWin",
             "<font name=Arial color=#800000><font name=ARIAL color=#008000>"
             "<font name=arial color=#800000>x</font></font></font>",
             Doc(P + "\\fs16\\cf2\\f1 \\fs16\\cf3\\f1 \\fs16\\cf2\\f1 x\\fs16\\cf3\\f0 \\fs16\\cf2\\f0 "
                     "\\fs16\\cf1\\f0 ",
                 "{\\fonttbl{\\f0\\fnil Sans Serif;}{\\f1\\fnil Arial;}}",
                 "{\\colortbl ;\\red0\\green0\\blue0;\\red128\\green0\\blue0;\\red0\\green128\\blue0;}")},
        Case{"FontNameSelectsReferenceOnly", "<font name=Arial>x</font>",
             Doc(P + "\\fs16\\cf1\\f1 x\\fs16\\cf1\\f0 ",
                 "{\\fonttbl{\\f0\\fnil Sans Serif;}{\\f1\\fnil Arial;}}")},
        Case{"QuotedFontNameIsCutAtTheBlank", "<font name=\"MS Sans Serif\">x</font>",
             Doc(P + "\\fs16\\cf1\\f1 x\\fs16\\cf1\\f0 ",
                 "{\\fonttbl{\\f0\\fnil Sans Serif;}{\\f1\\fnil MS;}}")},
        Case{"FontNameIsEscapedInTheTable", "<font name=a}b;c\\d>x</font>",
             Doc(P + "\\fs16\\cf1\\f1 x\\fs16\\cf1\\f0 ",
                 "{\\fonttbl{\\f0\\fnil Sans Serif;}{\\f1\\fnil a\\}bc\\\\d;}}")},
        Case{"PixelSize", "<font size=16px>x</font>", Doc(P + "\\fs24\\cf1 x\\fs16\\cf1 ")},
        Case{"UnreadableSizeIsEight", "<font size=big>x</font>",
             Doc(P + "\\fs16\\cf1 x\\fs16\\cf1 ")},
        Case{"HugePixelSizeIsClamped", "<font size=2000000000px>x</font>",
             Doc(P + "\\fs3276\\cf1 x\\fs16\\cf1 ")},
        Case{"NegativeSizeIsClamped", "<font size=-5>x</font>",
             Doc(P + "\\fs2\\cf1 x\\fs16\\cf1 ")},
        Case{"HugeSizeIsClamped", "<font size=99999999999999>x</font>",
             Doc(P + "\\fs16\\cf1 x\\fs16\\cf1 ")},
        Case{"LargeSizeIsClamped", "<font size=5000>x</font>",
             Doc(P + "\\fs3276\\cf1 x\\fs16\\cf1 ")},
        Case{"H1", "<h1>T</h1>", Doc(P + "\\fs12\\cf1 T\\fs16\\cf1 ")},
        Case{"H7", "<H7>T</H7>", Doc(P + "\\fs54\\cf1 T\\fs16\\cf1 ")},
        Case{"HrPushesButKeepsSize", "<hr>x", Doc(P + "\\fs16\\cf1 x")},
        Case{"Break", "<br>x", Doc(P + "\r\n\\par " + P + "x")},
        Case{"ClosingLiBreaksToo", "<li>a</li>",
             Doc(P + "\r\n\\par " + P + "a" + P + "\r\n\\par ")},
        Case{"Entities", "<b>&quot;a&nbsp;b&quot; &gt; &lt; &amp;</b>",
             Doc(P + "\\b " + P + "\"a b\" > < &" + P + "\\b0 ")},
        Case{"EscapedEuroStaysText", "&amp;euro;", Doc(P + "&euro;")},
        Case{"EscapedLtIsDecodedTwice", "&amp;lt;", Doc(P + "<")},
        Case{"Euro", "5 &euro;", Doc(P + "5 \\u8364?")},
        Case{"RtfSpecialsAreEscaped", "<b>{\\rtf1 evil}</b>",
             Doc(P + "\\b " + P + "\\{\\\\rtf1 evil\\}" + P + "\\b0 ")},
        Case{"NonAsciiAsUnicodeEscapes", "\xC3\xA4 \xF0\x9F\x98\x80",
             Doc(P + "\\u228? \\u-10179?\\u-8704?")},
        Case{"InvalidUtf8ByteAsHexEscape", "a\xFFz", Doc(P + "a\\'ffz")},
        Case{"LineBreakSwallowsFollowingBlanks", "a\r\n    b\tc", Doc(P + "abc")},
        Case{"LtAtTheEndMakesNoNode", "<b>x<", Doc(P + "\\b " + P + "x")},
        Case{"TagCutOffByTheEnd", "<b>x</b", Doc(P + "\\b " + P + "x" + P + "\\b0 ")},
        Case{"FontCutOffByTheEnd", "<font size=10", Doc(P + "\\fs20\\cf1 ")},
        Case{"EmptyTagName", "<>x", Doc(P)},
        Case{"NulAndDeleteAreDropped", std::string("a\0b\x7F", 4), Doc(P + "ab")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlToRtf, EmptyTextLeavesTheOutputAlone) {
  std::string rtf = "before";
  HtmlToRtf("", nullptr, rtf);
  EXPECT_EQ(rtf, "before");
}

// The base colour 0x0000FF is $00BBGGRR with red 255, so the only colour entry reads \red255. 10
// points become \fs20, and Arial replaces the default font as \f0.
TEST(HtmlToRtf, BaseFontGivesNameSizeAndColour) {
  THtmlFont base{10, 0x0000FF, "Arial"};
  std::string rtf;
  HtmlToRtf("x", &base, rtf);
  EXPECT_EQ(rtf, kHead + "{\\fonttbl{\\f0\\fnil Arial;}}{\\colortbl ;\\red255\\green0\\blue0;}" +
                     "\\fs20\\cf1\\f0 x}");
}

// At 120 pixels per inch, 16px is 16*72/120 = 9.6 points, and the expected \fs18 shows it is cut
// to 9. The density goes back to 96, which the table cases assume, before anything is checked.
TEST(HtmlToRtf, PixelSizeFollowsTheScreen) {
  std::string rtf;
  SetScreenPixelsPerInch(120);
  HtmlToRtf("<font size=16px>x</font>", nullptr, rtf);
  SetScreenPixelsPerInch(96);
  EXPECT_EQ(rtf, Doc(P + "\\fs18\\cf1 x\\fs16\\cf1 "));
}

// Each input breaks "#RRGGBB" in a different way: a colour name, five digits, seven digits and a
// non-hex digit. In every case rtf must still hold "before" after the throw.
TEST(HtmlToRtf, MalformedColourThrowsAndLeavesTheOutputAlone) {
  for (const char* html : {"<font color=red>x</font>", "<font color=#12345>x</font>",
                           "<font color=#1234567>x</font>", "<font color=#12345G>x</font>"}) {
    std::string rtf = "before";
    EXPECT_THROW(HtmlToRtf(html, nullptr, rtf), EHtmlConvertError) << html;
    EXPECT_EQ(rtf, "before");
  }
}

TEST(HtmlToRtf, DeepNestingAndLongTextsDoNotExhaustTheStack) {
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<b>";
  html += "x";
  std::string rtf;
  HtmlToRtf(html, nullptr, rtf);
  EXPECT_EQ(rtf.substr(rtf.size() - P.size() - 2), P + "x}");

  std::string flat = "<i>";
  for (int i = 0; i < 200000; ++i) flat += "<u>y</u>";
  HtmlToRtf(flat, nullptr, rtf);
  EXPECT_EQ(rtf.substr(rtf.size() - 9), "\\ulnone }");
}

// "#123456" reads RR=12, GG=34, BB=56 and packs them as $00BBGGRR, giving 0x563412.
TEST(ParseHtmlColor, ReadsRrGgBbIntoWindowsOrder) {
  EXPECT_EQ(ParseHtmlColor("#800000"), 0x000080u);
  EXPECT_EQ(ParseHtmlColor("#00ff00"), 0x00FF00u);
  EXPECT_EQ(ParseHtmlColor("#123456"), 0x563412u);
}

}  // namespace
