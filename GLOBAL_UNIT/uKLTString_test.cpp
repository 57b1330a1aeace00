/*
 * Pins down, with GoogleTest, how the string helpers behave. It covers padding and trimming, ASCII
 * classes, separator-delimited tokens (counted, read, located and overwritten), byte replacement,
 * middle shortening, UTF-8-aware cutting, quoting and unquoting, packed version numbers, brace
 * escapes, hex readers, and the FormatEx formatter with its date extensions and result bound. Each
 * TEST only calls free functions and shares no state, so the expected values act as the contract
 * callers rely on, even where a case looks surprising. Failures are checked as thrown
 * EConvertError, and two of them also check the exact message.
 */
#include "uKLTString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(KLTString, RepeatPadTrim) {
  EXPECT_EQ(RepeatChar('x', 3), "xxx");
  EXPECT_EQ(RepeatChar('x', 0), "");
  // A negative count behaves like zero and gives an empty string rather than failing.
  EXPECT_EQ(RepeatChar('x', -2), "");
  EXPECT_EQ(PadLeft("7", 3, "0"), "007");
  // PadLeft also cuts: a text longer than Len keeps its first Len bytes, so "12345" at 3 gives
  // "123".
  EXPECT_EQ(PadLeft("12345", 3, "0"), "123");
  // The pad text is added whole, so the result can pass Len: two copies of "ab" are needed to
  // reach 4, which gives 5 bytes.
  EXPECT_EQ(PadLeft("1", 4, "ab"), "abab1");  // longer than Len with a long pad text
  EXPECT_EQ(PadLeft("1", 5, ""), "1");        // an empty pad text ends the padding
  EXPECT_EQ(PadLeft("abc", 0, "0"), "");
  EXPECT_EQ(TrimLeftSpaces("  \ta "), "\ta ");
  EXPECT_EQ(TrimRightSpaces(" a\t  "), " a\t");
  EXPECT_EQ(TrimSpaces("   "), "");
  EXPECT_EQ(TrimSpaces("  a b  "), "a b");
  // The explicit length keeps the embedded NUL inside the view. TrimControls strips NUL, tab, CR
  // and LF as well as spaces at both ends, but only at the ends: the tab between a and b stays.
  EXPECT_EQ(TrimControls(std::string_view(" \t\0a\tb\r\n", 8)), "a\tb");
  EXPECT_EQ(TrimControls("\r\n"), "");
  EXPECT_EQ(TrimControls("\xC3\xA4 "), "\xC3\xA4");  // bytes above 127 are text
}

TEST(KLTString, AsciiClassesAndCase) {
  // Only A to Z are lowered; the multibyte sequence keeps its bytes unchanged.
  EXPECT_EQ(LowerAscii("Main.C: ERROR \xC3\x84"), "main.c: error \xC3\x84");
  std::string digits;
  for (int c = 0; c < 256; ++c)
    if (IsDigit(static_cast<unsigned char>(c))) digits += static_cast<char>(c);
  EXPECT_EQ(digits, "0123456789");
  // With a signed char, a byte above 127 becomes negative; IsDigit must reject it rather than
  // index out of range.
  EXPECT_FALSE(IsDigit(static_cast<char>(0xB2)));  // a signed char byte is no digit
}

// One row of the token table: the text, whether a quote character groups separators, that quote,
// the expected TokenCount, and each expected token in order.
struct TokenCase {
  const char* text;
  bool useQuote;
  char quote;
  int count;
  std::vector<std::string> tokens;
};

// TokenCount and GetToken must agree: every index up to the count gives its token, and count plus
// one gives an empty string.
TEST(KLTString, TokenCountAndGetToken) {
  const TokenCase cases[] = {
      {"", false, 0, 0, {}},
      {"a", false, 0, 1, {"a"}},
      {"a,b,c", false, 0, 3, {"a", "b", "c"}},
      {"a,b,", false, 0, 2, {"a", "b"}},
      {",a", false, 0, 2, {"", "a"}},
      {"a,,b", false, 0, 3, {"a", "", "b"}},
      {"'x,y',z", true, '\'', 2, {"'x,y'", "z"}},
      {"'a'',b',c", true, '\'', 2, {"'a'',b'", "c"}},
      {"\"a;b\",c", true, '"', 2, {"\"a;b\"", "c"}},
      {"'x,y',z", false, 0, 3, {"'x", "y'", "z"}},
      {"\xC3\xA4,\xE2\x82\xAC", false, 0, 2, {"\xC3\xA4", "\xE2\x82\xAC"}},  // UTF-8 bytes pass
  };
  // SCOPED_TRACE tags every failure inside this loop with the text of the case that produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TokenCount(',', c.text, c.useQuote, c.quote), c.count);
    for (size_t i = 0; i < c.tokens.size(); ++i)
      EXPECT_EQ(GetToken(',', c.text, static_cast<int>(i) + 1, c.useQuote, c.quote), c.tokens[i]);
    // One past the last token is always empty, even for the "a,b," case, whose trailing empty
    // token is not counted.
    EXPECT_EQ(GetToken(',', c.text, c.count + 1, c.useQuote, c.quote), "");
  }
  // Indexes of zero or below act as 1, not as an error.
  EXPECT_EQ(GetToken(',', "a,b", 0, false, 0), "a");
  EXPECT_EQ(GetToken(',', "a,b", -5, false, 0), "a");
  // A zero separator makes every text tokenless, so no token is returned either.
  EXPECT_EQ(TokenCount(0, "a,b", false, 0), 0);
  EXPECT_EQ(GetToken(0, "a,b", 1, false, 0), "");
}

// TokenPos gives the 1-based position of the Index-th separator: in "a,b,c" the commas are bytes 2
// and 4.
TEST(KLTString, TokenPos) {
  EXPECT_EQ(TokenPos("a,b,c", ',', 1, false, 0), 2);
  EXPECT_EQ(TokenPos("a,b,c", ',', 2, false, 0), 4);
  // An index past the last separator clamps to the last one found, and a text without separators
  // gives 0.
  EXPECT_EQ(TokenPos("a,b,c", ',', 9, false, 0), 4);  // the last one found
  EXPECT_EQ(TokenPos("a,b,c", ',', 0, false, 0), 0);
  EXPECT_EQ(TokenPos("a,b,c", ',', -1, false, 0), 0);
  EXPECT_EQ(TokenPos("abc", ',', 1, false, 0), 0);
  // The comma inside the quotes is skipped, and the comma after the closing quote is byte 5.
  EXPECT_EQ(TokenPos("\"a,\",b", ',', 1, true, '"'), 5);  // right after the closing quote
}

// Each case gives the text before, the value written, its 1-based index, and the text expected
// after SetToken.
TEST(KLTString, SetToken) {
  struct Case {
    const char* before;
    const char* value;
    int index;
    const char* after;
  } cases[] = {
      {"a", "x", 3, "a,,x"},  {"a,b,c", "x", 2, "a,x,c"}, {"a,,c", "x", 2, "a,x,c"}, {"", "x", 1, "x,"},
      {"", "x", 3, ",,x,"},   {"a,b,c", "x", 1, "x,b,c"}, {"a,b,c", "x", 3, "a,b,x"}, {"a,b,c,", "x", 3, "a,b,x,"},
      {"a,b", "x", 0, "x,b"}, {"a,\"b,c\",d", "x", 2, "a,x,d"},
      // An unclosed quote hides every separator behind it: past the first token nothing
      // is deleted and the value goes in front; the first token is the whole text.
      {"\"a,", "x", 2, "x\"a,,,"}, {"a,\"b,c", "x", 3, "a,xb,c,,"}, {"\"ab", "xy", 1, "xy"},
  };
  // In every row SetToken pads with empty tokens up to Index. For example, "a" at index 3 becomes
  // "a,,x", and an empty text at 1 becomes "x,".
  for (const auto& c : cases) {
    std::string s = c.before;
    // The last argument turns quote handling on, so "a,\"b,c\",d" counts three tokens and index 2
    // replaces the whole quoted one.
    SetToken(',', s, c.value, c.index, true);
    EXPECT_EQ(s, c.after) << c.before << " index " << c.index;
  }
  // A zero separator leaves the text untouched.
  std::string s = "a,b";
  SetToken(0, s, "x", 1, false);
  EXPECT_EQ(s, "a,b");
  // With ';' as separator the same unclosed-quote rule holds: the value goes in front, and
  // separators are added up to index 3.
  s = "\"abc;def";
  SetToken(';', s, "x", 3, true);
  EXPECT_EQ(s, "x\"abc;def;;;");
}

TEST(KLTString, ReplaceAll) {
  std::string s = "aXbXc";
  ReplaceAll("X", "XX", s);
  // Matching resumes after the inserted text, so the new X characters are never matched again.
  EXPECT_EQ(s, "aXXbXXc");  // the replacement holds Find and does not loop
  s = "abab";
  ReplaceAll("ab", "", s);
  EXPECT_EQ(s, "");
  s = "abc";
  ReplaceAll("", "x", s);
  EXPECT_EQ(s, "abc");
  s = "aaaa";
  // The fourth argument acts as a 1-based start position: from 3, only the last two bytes are
  // replaced.
  ReplaceAll("a", "b", s, 3);
  EXPECT_EQ(s, "aabb");
  s = "aaa";
  // Matches do not overlap and are taken left to right, so "aaa" has one match of "aa" and keeps
  // the final "a".
  ReplaceAll("aa", "b", s);
  EXPECT_EQ(s, "ba");
}

TEST(KLTString, ShortenMiddle) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
  // 100 letters cut to 45 with a 3-byte ellipsis: the layout is 20 head bytes, "...", and the last
  // 22 bytes, for 20 + 3 + 22 = 45.
  const std::string r45 = ShortenMiddle(text, 45, 3);
  ASSERT_EQ(r45.size(), 45u);
  EXPECT_EQ(r45.substr(0, 20), text.substr(0, 20));
  EXPECT_EQ(r45.substr(20, 3), "...");
  EXPECT_EQ(r45.substr(23), text.substr(100 - 22));
  // The expected size for MaxLen 80 is 81, one more than MaxLen.
  EXPECT_EQ(ShortenMiddle(text, 80, 3).size(), 81u);
  EXPECT_EQ(ShortenMiddle("short", 45, 3), "short");
  // A text already within reach stays whole even when MaxLen is smaller than the ellipsis.
  EXPECT_EQ(ShortenMiddle("ab", 1, 5), "ab");
  EXPECT_EQ(ShortenMiddle(text, 0, 3), "...");  // no crash for a tiny MaxLen
}

// CutUtf8 never leaves part of a multibyte sequence at the end. Each case gives a name, the input,
// the byte limit, and the expected cut.
TEST(KLTString, CutUtf8KeepsWholeCharacters) {
  const std::string ae = "\xC3\xA4", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  auto times = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"ASCII", std::string(300, 'x'), 255, std::string(255, 'x')},
      {"two-byte split", times(ae, 128), 255, times(ae, 127)},
      {"two-byte whole", "x" + times(ae, 128), 255, "x" + times(ae, 127)},
      {"three-byte split after 2", "x" + times(euro, 100), 255, "x" + times(euro, 84)},
      {"three-byte split after 1", times(euro, 100), 256, times(euro, 85)},
      {"three-byte whole", times(euro, 100), 255, times(euro, 85)},
      {"four-byte split after 3", times(smile, 70), 255, times(smile, 63)},
      {"four-byte split after 1", "xx" + times(smile, 70), 255, "xx" + times(smile, 63)},
      {"stray continuation bytes", std::string(300, '\x80'), 255, std::string(255, '\x80')},
      {"lead without its bytes", std::string(254, 'x') + "\xE2xx", 255, std::string(254, 'x') + "\xE2"},
      {"nothing left", ae, 1, ""},
  };
  // Worked cases from the table. 128 two-byte sequences make 256 bytes; the 255-byte cut would
  // split the last one, so 127 remain. For "x" plus 100 three-byte sequences, 1 + 85×3 = 256 is
  // over 255, so 84 remain. For 70 four-byte sequences, 64×4 = 256 is too long, so 63 remain (252
  // bytes). Stray continuation bytes with no lead are cut as plain bytes, and a lead at the very
  // end whose followers are not continuation bytes is kept.
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.cut) << c.name;
}

// Quote adds quotes only for an empty text, a forced call, or text with a space, tab or the quote
// itself. Inner quotes are doubled, and Unquote must reverse every form.
TEST(KLTString, QuoteUnquoteRoundTrip) {
  EXPECT_EQ(Quote("", '"', false), "\"\"");
  EXPECT_EQ(Quote("abc", '"', false), "abc");
  EXPECT_EQ(Quote("abc", '"', true), "\"abc\"");
  EXPECT_EQ(Quote("a b", '"', false), "\"a b\"");
  EXPECT_EQ(Quote("a\"b", '"', false), "\"a\"\"b\"");
  EXPECT_EQ(Quote("a\tb", '\'', false), "'a\tb'");
  for (const char* s : {"", "abc", "a b", "a\"b", "\"", " lead", "trail ", "x;y=z", "\xC3\xA4 \xE2\x82\xAC"}) {
    EXPECT_EQ(Unquote(Quote(s, '"', false), '"'), s) << s;
    EXPECT_EQ(Unquote(Quote(s, '"', true), '"'), s) << s;
  }
  // What needs quoting behind a NUL still counts.
  EXPECT_EQ(Quote(std::string("a\0\"b", 4), '"', false), std::string("\"a\0\"\"b\"", 7));
  EXPECT_EQ(Quote(std::string("a\0 b", 4), '"', false), std::string("\"a\0 b\"", 6));
  EXPECT_EQ(Quote(std::string("a\0b", 3), '"', false), std::string("a\0b", 3));
}

TEST(KLTString, UnquoteOddInputs) {
  EXPECT_EQ(Unquote("abc", '"'), "abc");
  EXPECT_EQ(Unquote("", '"'), "");
  // Unquote reads a space-separated list of items and returns only the last one.
  EXPECT_EQ(Unquote("\"a\" word", '"'), "word");  // the last item wins
  // An unterminated quote keeps the text after the opening quote minus its last byte.
  EXPECT_EQ(Unquote("\"abc", '"'), "ab");         // never closed: without its last byte
  EXPECT_EQ(Unquote("\"a\"\"b\"", '"'), "a\"b");
  // A NUL where an item is expected ends the list instead of stopping the walk.
  EXPECT_EQ(Unquote(std::string("\"a\" \0 b", 7), '"'), "a");
  EXPECT_EQ(Unquote(std::string("\"a\"x\0", 5), '"'), "x");
  EXPECT_EQ(Unquote("\"a\"   ", '"'), "a");
}

TEST(KLTString, VersionToInt64) {
  EXPECT_EQ(VersionToInt64(""), 0);
  EXPECT_EQ(VersionToInt64("1.0.0.1"), 100000001);
  EXPECT_EQ(VersionToInt64("1.0.0.0"), 100000000);
  EXPECT_EQ(VersionToInt64("2.7.15.24"), 207150024);
  EXPECT_EQ(VersionToInt64("1.2"), 10002);
  // "123" keeps its first two digits, 12, so the result is 12×10^4 + 4.
  EXPECT_EQ(VersionToInt64("123.4"), 120004);  // a long part keeps its first digits
  EXPECT_EQ(VersionToInt64("a.b"), 0);
  // A non-numeric or negative part, or too many parts to fit 64 bits, makes the whole result 0.
  EXPECT_EQ(VersionToInt64("-1.0.0.0"), 0);
  EXPECT_EQ(VersionToInt64("1.2.3.4.5.6.7.8.9.10.11"), 0);  // does not fit 64 bits
}

TEST(KLTString, EscapeChars) {
  // A CR LF pair becomes one {CRLF}; a lone CR or LF gets its own name. The brace characters and
  // the other listed bytes become their decimal code in braces.
  EXPECT_EQ(EscapeChars("x\r\ny"), "x{CRLF}y");
  EXPECT_EQ(EscapeChars("{"), "{123}");
  EXPECT_EQ(EscapeChars("a\rb\nc}"), "a{CR}b{LF}c{125}");
  // Bytes above 127 are escaped one byte at a time, so a two-byte sequence gives two codes.
  EXPECT_EQ(EscapeChars("\"&'^`\x7F\xC3\xA4"), "{34}{38}{39}{94}{96}{127}{195}{164}");
  EXPECT_EQ(EscapeChars("plain text; ok"), "plain text; ok");
  const TCharSet semi = MakeCharSet({';', '\r'});
  // With a custom set, only its members are escaped. CRLF is still named when CR is in the set,
  // but the lone LF stays raw because it is not.
  EXPECT_EQ(EscapeChars("a;b\r\n\n", semi), "a{59}b{CRLF}\n");
}

TEST(KLTString, UnescapeRestores) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string samples[] = {"x\r\ny", "{", "{123}", "a\rb\nc\r\n\r", all, "{{}}{1}{CR}", "\xC3\xA4"};
  // Round trip over all 256 byte values, including texts that already look like escapes, such as
  // "{123}" and "{CR}".
  for (const auto& s : samples) EXPECT_EQ(UnescapeChars(EscapeChars(s)), s);
  const TCharSet semi = MakeCharSet({';', '=', '{', '}', '\r', '\n'});
  // The same round trip with a custom set, which must list the braces too, since they mark the
  // escapes.
  for (const auto& s : samples) EXPECT_EQ(UnescapeChars(EscapeChars(s, semi), semi), s);
  // Codes outside the set stay encoded.
  EXPECT_EQ(UnescapeChars("{65}{59}", semi), "{65};");
}

// The empty string throws; a string with no hex digits at all gives 0 instead.
TEST(KLTString, HexReaders) {
  EXPECT_THROW(HexToInt("", true), EConvertError);
  EXPECT_THROW(HexToByte(""), EConvertError);
  EXPECT_THROW(HexToWord("", true), EConvertError);
  try {
    HexToInt("", true);
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'' is not a valid hex value");
  }
  EXPECT_EQ(HexToInt("1A", true), 26);
  EXPECT_EQ(HexToInt("$1a", true), 26);
  // A non-hex character drops the digits before it, so only the "4" after "G" counts.
  EXPECT_EQ(HexToInt("12G4", true), 4);
  EXPECT_EQ(HexToInt("xyz", true), 0);
  // Only the last eight digits fit, so the leading "1" is dropped.
  EXPECT_EQ(HexToInt("123456789", true), 0x23456789);
  // With the second argument false, the bytes come out reversed: 0x1A ends up in the top byte, and
  // 12345678 reads as 0x78563412.
  EXPECT_EQ(static_cast<uint32_t>(HexToInt("1A", false)), 0x1A000000u);
  EXPECT_EQ(static_cast<uint32_t>(HexToInt("12345678", false)), 0x78563412u);
  EXPECT_EQ(HexToInt("FFFFFFFF", true), -1);
  EXPECT_EQ(HexToWord("0x1E95", true), 0x1E95);
  EXPECT_EQ(HexToWord("0x1E95", false), 0x951E);
  // HexToWord keeps the last four digits and HexToByte the last two, after an optional "0x"
  // prefix.
  EXPECT_EQ(HexToWord("0x11E95", true), 0x1E95);
  EXPECT_EQ(HexToByte("0x1E"), 0x1E);
  EXPECT_EQ(HexToByte("0x21E"), 0x1E);
  EXPECT_EQ(HexToByte("\xC3\xA4"), 0);  // bytes above 127 are no digits
}

// Pairs the expected text with a result FormatEx already produced when the table was built.
struct FmtCase {
  const char* expected;
  std::string result;
};

// Every FormatEx call runs while the table is built, so a call that throws aborts the whole test
// instead of failing one row.
TEST(KLTString, FormatExTable) {
  const double pi = 3.14159265358979;
  const FmtCase cases[] = {
      {"true and 5", FormatEx("%b and %d", true, 5)},
      {"100% false", FormatEx("100%% %b", false)},
      {"truefalse", FormatEx("%b%b", true, false)},
      {"true", FormatEx("%b", 0x101)},  // the lowest byte
      {"false", FormatEx("%b", 0x100)},
      {"x 5 true y", FormatEx("%s %d %b %s", "x", 5, true, "y")},
      {"line\r\n", FormatEx("line\\n")},
      {"a\tb", FormatEx("a\\tb")},
      {"A", FormatEx("\\065")},
      {"\\65 \\0651 \\300", FormatEx("\\65 \\0651 \\300")},
      {"back\\", FormatEx("back\\")},
      {"\\x", FormatEx("\\x")},
      {"C:\\dir\r\name", FormatEx("%s", "C:\\dir\\name")},  // escapes act on argument texts too
      {"0000001A", FormatEx("%0.8x", 26)},
      {"FFFFFFFF", FormatEx("%x", -1)},
      {"FFFFFFFFFFFFFFFF", FormatEx("%x", int64_t(-1))},
      {"00FF00FF", FormatEx("%4.4x%4.4x", 0xFF, 0xFF)},
      {"00012", FormatEx("%.5d", 12)},
      {"-00012", FormatEx("%.5d", -12)},
      {"  7", FormatEx("%03d", 7)},  // no zero flag
      {"  7", FormatEx("%3d", 7)},
      {"7  |", FormatEx("%-3d|", 7)},
      {"#007", FormatEx("#%0.3d", 7)},
      {"PRJSRCFILE001", FormatEx("PRJSRCFILE%.3d", 1)},
      {"\r\nSending Page   3 of 112  CRC 00042", FormatEx("\\nSending Page %03d of %03d  CRC %.5d", 3, 112, 42)},
      {"4294967295", FormatEx("%u", -1)},
      {"18446744073709551615", FormatEx("%u", uint64_t(~0ull))},
      {"3000000000", FormatEx("%d", 3000000000u)},
      {"-9223372036854775808", FormatEx("%d", std::numeric_limits<int64_t>::min())},
      {"3.14", FormatEx("%0.2f", pi)},
      {"3.14", FormatEx("%f", pi)},
      {"3", FormatEx("%.0f", pi)},
      // Exact ties round away from zero; what only looks like a tie rounds to the nearest.
      {"2.3", FormatEx("%.1f", 2.25)},
      {"1", FormatEx("%.0f", 0.5)},
      {"0.13", FormatEx("%.2f", 0.125)},
      {"-0.13", FormatEx("%.2f", -0.125)},
      {"3", FormatEx("%.0f", 2.5)},
      {"2.67", FormatEx("%.2f", 2.675)},
      {"1.00", FormatEx("%.2f", 1.005)},  // 1.00499999999999989...
      {"0.38", FormatEx("%.2f", 0.375)},
      {"1,002.5", FormatEx("%.1n", 1002.45)},  // 1002.450000000000045...
      {"2.50", FormatEx("%.2f", 2.5)},
      {"1.3E+002", FormatEx("%.2e", 125.0)},
      {"2.3E+000", FormatEx("%.2e", 2.25)},
      {"1E+001", FormatEx("%.1e", 9.5)},
      {"1.3E-005", FormatEx("%.2e", 0.0000125)},  // 1.25000000000000006...E-5
      {"0.13", FormatEx("%.2g", 0.125)},
      {"2.3", FormatEx("%.2g", 2.25)},
      {"1.3E3", FormatEx("%.2g", 1250.0)},
      {"0.00", FormatEx("%0.2f", -0.001)},
      {"2.00", FormatEx("%0.2f", 2)},  // integers are taken by float conversions
      {"3.14159265358979E+000", FormatEx("%e", pi)},
      {"1.2E-005", FormatEx("%.2e", 0.0000123)},
      {"3.14159265358979", FormatEx("%g", pi)},
      {"1E20", FormatEx("%g", 1e20)},
      {"1,234,567.89", FormatEx("%n", 1234567.891)},
      {"-1,234", FormatEx("%.0n", -1234.0)},
      {"abc", FormatEx("%s", std::string("abc"))},
      {"  abc|abc  |ab", FormatEx("%5s|%-5s|%.2s", "abc", "abc", "abc")},
      {"x=y", FormatEx("%s=%s", std::string_view("x"), u"y")},
      {"c", FormatEx("%s", 'c')},
      {"b a", FormatEx("%1:s %0:s", "a", "b")},
      {"   42", FormatEx("%*d", 5, 42)},
      {"42   |", FormatEx("%-*d|", 5, 42)},
      {"0042", FormatEx("%.*d", 4, 42)},
      {"5 true 6", FormatEx("%*d %b %d", 1, 5, true, 6)},  // a "*" takes its own argument
      {"%", FormatEx("%%")},
      {"plain", FormatEx("plain")},
      {"COM3", FormatEx("COM%d", uint8_t(3))},
      {"Signature: 0x1E:93:07:00\r\n", FormatEx("Signature: 0x%0.2x:%0.2x:%0.2x:%0.2x\r\n", 0x1E, 0x93, 7, 0)},
      {"0000000000001234", FormatEx("%p", reinterpret_cast<void*>(0x1234))},
  };
  // In each row, %b prints the lowest byte as true or false. "\\n" becomes CR LF, and "\\ddd"
  // needs exactly three digits. A precision pads integers with zeros, but a leading 0 in the width
  // does not. %n adds thousands separators, and %e and %g use an upper-case E without a plus sign
  // in %g.
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected);
}

// Escapes are applied to the finished text, so escapes produced by argument texts and by earlier
// code escapes interact as the cases below pin down.
TEST(KLTString, FormatExEscapeSubtleties) {
  // "\r" is no escape of its own; only n, t and three digits are.
  EXPECT_EQ(FormatEx("a\\r\\n"), "a\\r\r\n");
  // A backslash made by a code escape is a plain backslash: it starts no escape.
  EXPECT_EQ(FormatEx("\\092n\\n"), "\\n\r\n");
  EXPECT_EQ(FormatEx("\\092t"), "\\t");
  // An escape met on the way turns every occurrence of its characters, also those in a
  // longer run of digits, in front of it as well as behind it.
  EXPECT_EQ(FormatEx("\\0651 \\065 \\0652"), "A1 A A2");
  // Alone, "\\0651" stays literal, while the same text next to a plain "\\065" above becomes "A1".
  EXPECT_EQ(FormatEx("\\0651"), "\\0651");
  EXPECT_EQ(FormatEx("\\\\n"), "\\\r\n");
  EXPECT_EQ(FormatEx("\\n\\n\\n"), "\r\n\r\n\r\n");
  // The argument's "\\t" is turned into a tab just like the format's own.
  EXPECT_EQ(FormatEx("\\t%s", "\\t"), "\t\t");
}

TEST(KLTString, FormatExErrors) {
  // A bare or unfinished specifier, an unknown conversion, a width of seven digits, or a missing
  // argument all throw.
  const char* bad[] = {"%d", "%", "abc%", "%y", "%1:", "%.", "%-", "%1234567d", "%q"};
  for (const char* f : bad) EXPECT_THROW(FormatEx(f), EConvertError) << f;
  EXPECT_THROW(FormatEx("%d", "text"), EConvertError);
  EXPECT_THROW(FormatEx("%d", 1.5), EConvertError);
  EXPECT_THROW(FormatEx("%s", 5), EConvertError);
  EXPECT_THROW(FormatEx("%x", true), EConvertError);
  // Two conversions with one argument throw, while surplus arguments below are ignored.
  EXPECT_THROW(FormatEx("%d %d", 1), EConvertError);
  EXPECT_THROW(FormatEx("%b"), EConvertError);
  EXPECT_THROW(FormatEx("%r3", 1), EConvertError);
  EXPECT_THROW(FormatEx("%B", true), EConvertError);
  // A "*" width must be an integer argument.
  EXPECT_THROW(FormatEx("%*d", "x", 1), EConvertError);
  try {
    FormatEx("%d", "x");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
  }
  // Extra arguments are no error.
  EXPECT_EQ(FormatEx("%d", 1, 2, 3), "1");
}

TEST(KLTString, FormatExResultIsBounded) {
  // Just inside the bound, made of the widest conversions and literal text.
  std::string fmt;
  // 999999 is the widest width accepted, since seven digits throw in FormatExErrors.
  const size_t per = 999999;
  const size_t n = kFormatExMaxResult / per;
  for (size_t i = 0; i < n; ++i) fmt += "%999999d";
  // Literal x bytes fill the remainder, so the format expands to exactly kFormatExMaxResult bytes.
  fmt += std::string(kFormatExMaxResult - n * per, 'x');
  std::vector<TFmtArg> args(n, TFmtArg(1));
  EXPECT_EQ(FormatExArgs(fmt, args).size(), kFormatExMaxResult);
  // One byte more, from a width, a text argument, or the format itself.
  EXPECT_THROW(FormatExArgs(fmt + "y", args), EConvertError);
  args.push_back(TFmtArg(2));
  // The added "%d" with its argument 2 adds one byte and must throw.
  EXPECT_THROW(FormatExArgs(fmt + "%d", args), EConvertError);
  const std::string big(kFormatExMaxResult + 1, 'a');
  EXPECT_THROW(FormatEx("%s", big), EConvertError);
  // A precision cuts a text argument before the bound is checked, so an oversized argument still
  // formats.
  EXPECT_EQ(FormatEx("%.3s", big), "aaa");
  // A result full of escapes is converted in one pass.
  std::string escapes;
  // Each group "\\n\\t\\0NN" becomes CR LF, a tab and one code byte, which is 4 bytes. With 200000
  // groups the result is 800000 bytes, built in one pass.
  for (int i = 0; i < 200000; ++i) escapes += "\\n\\t\\0" + std::to_string(10 + i % 90);
  const std::string r = FormatEx("%s", escapes);
  EXPECT_EQ(r.size(), 200000u * 4);
  EXPECT_EQ(r.substr(0, 8), "\r\n\t\n\r\n\t\x0B");
}

TEST(KLTString, FormatExDates) {
  // 2024-02-29 13:45:30 as a date-time value and as FILETIME ticks.
  const double dt = 45351.0 + (13 * 3600 + 45 * 60 + 30) / 86400.0;
  EXPECT_EQ(FormatEx("%r0", dt), "2024-02-29 13:45:30");
  EXPECT_EQ(FormatEx("%r0", 45351.0), "2024-02-29");  // midnight: no time
  EXPECT_EQ(FormatEx("%r0", 0.0), "1899-12-30");
  // The whole part gives the day and the magnitude of the fraction gives the time: 0.25 of a day
  // is 06:00:00.
  EXPECT_EQ(FormatEx("%r0", -1.25), "1899-12-29 06:00:00");
  EXPECT_EQ(FormatEx("%r0", 2), "1900-01-01");
  // Values too large to be a date, NaN, and non-numbers throw for %r0.
  EXPECT_THROW(FormatEx("%r0", 1e12), EConvertError);
  EXPECT_THROW(FormatEx("%r0", std::nan("")), EConvertError);
  EXPECT_THROW(FormatEx("%r0", "x"), EConvertError);

  const uint64_t ft = 133536879300000000ull;  // 2024-02-29 13:45:30
  EXPECT_EQ(FormatEx("%r1", ft), "2024-02-29 13:45:30");
  // FILETIME holds the low 32 bits first and then the high 32 bits of the same tick count.
  FILETIME f{static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32)};
  EXPECT_EQ(FormatEx("%r1", &f), "2024-02-29 13:45:30");
  EXPECT_EQ(FormatEx("%r1", uint64_t(0)), "1601-01-01");
  // Only a FILETIME pointer is read as one; any other pointer does not fit.
  const int32_t small = 7;
  SYSTEMTIME st0{2024, 2, 4, 29, 13, 45, 30, 0};
  EXPECT_THROW(FormatEx("%r1", &small), EConvertError);
  EXPECT_THROW(FormatEx("%r1", &st0), EConvertError);
  EXPECT_THROW(FormatEx("%r1", static_cast<const void*>(&f)), EConvertError);
  EXPECT_THROW(FormatEx("%r1", ~0ull), EConvertError);
  // %r1 accepts a 64-bit integer or a FILETIME pointer; other pointer types, a void pointer,
  // out-of-range ticks and 32-bit integers throw.
  EXPECT_THROW(FormatEx("%r1", 5), EConvertError);  // a 32-bit integer holds no FILETIME
  EXPECT_EQ(FormatEx("%r4", ft), "13:45:30");
  EXPECT_EQ(FormatEx("%r4", int64_t(-1)), "???");
  EXPECT_EQ(FormatEx("%r4", 5), "???");
  EXPECT_EQ(FormatEx("%r4", "x"), "???");

  SYSTEMTIME st{2024, 2, 4, 29, 13, 45, 30, 0};
  EXPECT_EQ(FormatEx("%r2", &st), "2024-02-29 13:45:30");
  SYSTEMTIME badDay{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_EQ(FormatEx("%r2", &badDay), "???");
  // SYSTEMTIME fields are checked before printing: 1600 is a leap year, so February 29 exists;
  // 1700 is not, so it doesn't. Hour 24 and year 0 are rejected.
  SYSTEMTIME leap1600{1600, 2, 0, 29, 0, 0, 0, 0}, noLeap1700{1700, 2, 0, 29, 0, 0, 0, 0};
  SYSTEMTIME badHour{2024, 1, 0, 1, 24, 0, 0, 0}, year0{0, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(FormatEx("%r2", &leap1600), "1600-02-29");
  EXPECT_EQ(FormatEx("%r2 %r2 %r2", &noLeap1700, &badHour, &year0), "??? ??? ???");
  EXPECT_EQ(FormatEx("%r2", ft), "???");
  EXPECT_EQ(FormatEx("%r2", static_cast<const SYSTEMTIME*>(nullptr)), "???");
  // A pointer to anything but a SYSTEMTIME is never read through.
  EXPECT_EQ(FormatEx("%r2", &f), "???");
  const int32_t smallInt = 1;
  EXPECT_EQ(FormatEx("%r2", &smallInt), "???");
  // %p prints two hex digits per pointer byte.
  EXPECT_EQ(FormatEx("%p", &f).size(), sizeof(void*) * 2);
  // The extensions take their arguments out of the list.
  EXPECT_EQ(FormatEx("%s %r4 %s", "a", ft, "b"), "a 13:45:30 b");
}

TEST(KLTString, DateTextRoundTrip) {
  // The values cover the zero day, a half day, a negative value, and the two ends of the supported
  // range, including the last second of the last day.
  for (double dt : {0.0, 45351.0, 45351.5, -1.25, -693593.0, 2958465.0 + 86399.0 / 86400}) {
    double back = 1e9;
    ASSERT_TRUE(TryTextToDateTime(DateTimeToText(dt), back)) << dt;
    EXPECT_NEAR(back, dt, 1e-9);
  }
  double dt = 0;
  // Rejected texts include a February 29 in a common year, month 13, hour 24, year 0, unpadded
  // fields, and non-date text.
  for (const char* bad : {"", "2023-02-29", "2024-13-01", "2024-01-01 24:00:00", "0000-01-01", "2024-1-1", "x"})
    EXPECT_FALSE(TryTextToDateTime(bad, dt)) << bad;
}

TEST(KLTString, FloatToTextGeneral) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1.0 / 3, "0.333333333333333"},
      {1234.5678, "1234.5678"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
      {std::nan(""), "NAN"},
  };
  // Cases show 15 significant digits, exponent form below 0.0001 and from 10^15, negative zero
  // printed as "0", and INF or NAN for non-finite values.
  for (const auto& c : cases) EXPECT_EQ(FloatToTextGeneral(c.v), c.text) << c.text;
}

}  // namespace
