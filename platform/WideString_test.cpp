#include "WideString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"

namespace {

std::string Hex(std::string_view bytes) {
  std::string s;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    s += b;
  }
  return s;
}

std::string Hex(std::u16string_view units) {
  std::string s;
  char b[6];
  for (char16_t c : units) {
    std::snprintf(b, sizeof b, "%04X ", static_cast<unsigned>(c));
    s += b;
  }
  return s;
}

std::u16string Units(std::initializer_list<char16_t> u) { return std::u16string(u); }

void ExpectBothWays(std::string_view bytes, std::u16string_view units, const char* name) {
  EXPECT_EQ(Hex(Utf8ToUtf16(bytes)), Hex(units)) << name;
  EXPECT_EQ(Hex(Utf16ToUtf8(units)), Hex(bytes)) << name;
}

TEST(WideString, BstrLayout) {
  BSTR s = SysAllocStringLen(u"abc", 3);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR e = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SysStringLen(e), 0u);
  SysFreeString(e);
}

// Each pair converts into the other, both ways.
TEST(WideString, ConversionTable) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", u""},
      {"ASCII", "Hello", u"Hello"},
      {"two and three bytes", "\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // A byte that is no UTF-8 is escaped as U+DC00 + byte.
      {"stray bytes", "\xFF\xFE", Units({0xDCFF, 0xDCFE})},
      {"cut sequence", "ab\xC3", Units({'a', 'b', 0xDCC3})},
      {"Latin-1", "\xE4\xF6\xFC", Units({0xDCE4, 0xDCF6, 0xDCFC})},
      {"overlong", "\xC0\x80", Units({0xDCC0, 0xDC80})},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", Units({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},
      // Other lone surrogates take the generalised three-byte form.
      {"lone high", "x\xED\xA0\x80y", Units({'x', 0xD800, 'y'})},
      {"lone low", "\xED\xB0\x80\xED\xBF\xBF", Units({0xDC00, 0xDFFF})},
      {"lone high before a pair", "\xED\xAF\xBF\xF0\x9F\x98\x80", Units({0xDBFF, 0xD83D, 0xDE00})},
      // A high surrogate's form before what reads as a low surrogate would make a pair
      // with it: its bytes are escapes.
      {"high form, stray byte", "\xED\xA0\x80\x80", Units({0xDCED, 0xDCA0, 0xDC80, 0xDC80})},
      {"high form, low form", "\xED\xA0\x80\xED\xB0\x80", Units({0xDCED, 0xDCA0, 0xDC80, 0xDC00})},
      {"two high forms, stray byte", "\xED\xA0\x80\xED\xA0\x81\x80",
       Units({0xDCED, 0xDCA0, 0xDC80, 0xDCED, 0xDCA0, 0xDC81, 0xDC80})},
      // The form of an escape is three escapes where the escape's own byte would read
      // back as itself ...
      {"escape form", "\xED\xB2\x80", Units({0xDCED, 0xDCB2, 0xDC80})},
      {"escape form of a lead byte", "\xED\xB3\x83", Units({0xDCED, 0xDCB3, 0xDC83})},
      // ... and the escape where its byte would not: escapes whose bytes make a
      // sequence or a three-byte form.
      {"escapes making a character", "\xED\xB3\x83\xA4", Units({0xDCC3, 0xDCA4})},
      {"escapes making a CJK character", "\xED\xB3\xA4\xB8\xAD", Units({0xDCE4, 0xDCB8, 0xDCAD})},
      {"escapes making a high form", "\xED\xB3\xAD\xA0\x80", Units({0xDCED, 0xDCA0, 0xDC80})},
      {"escapes making a low form", "\xED\xB3\xAD\xB0\x80", Units({0xDCED, 0xDCB0, 0xDC80})},
      {"escapes making an escape form", "\xED\xB3\xAD\xB3\x83\xA4", Units({0xDCED, 0xDCB3, 0xDC83, 0xDCA4})},
  };
  for (const auto& c : cases) ExpectBothWays(c.utf8, c.utf16, c.name);
}

// Every byte string survives UTF-8 -> UTF-16 -> UTF-8, and every string of units
// UTF-16 -> UTF-8 -> UTF-16: all short ones, all longer ones over the bytes and units
// that meet in the forms, and random ones.
TEST(WideString, EveryInputSurvivesTheRoundTrip) {
  int failures = 0;
  auto bytes = [&](const std::string& b) {
    const std::string back = Utf16ToUtf8(Utf8ToUtf16(b));
    if (back != b && ++failures <= 5) ADD_FAILURE() << Hex(b) << "came back as " << Hex(back);
  };
  auto units = [&](const std::u16string& u) {
    const std::u16string back = Utf8ToUtf16(Utf16ToUtf8(u));
    if (back != u && ++failures <= 5) ADD_FAILURE() << Hex(u) << "came back as " << Hex(back);
  };
  for (int a = 0; a < 256; ++a) {
    bytes(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) bytes({static_cast<char>(a), static_cast<char>(b)});
  }
  const std::vector<char> tricky = {'a',    '\x80', '\x83', '\x8F', '\x90', '\x9F', '\xA0', '\xA4', '\xAD', '\xAF',
                                    '\xB0', '\xB2', '\xB3', '\xBF', '\xC3', '\xE4', '\xED', '\xF0', '\xF4', '\xFF'};
  const std::vector<char16_t> trickyUnits = {'a',    0xE4,   0xD800, 0xDBFF, 0xDC00, 0xDC7F, 0xDC80, 0xDC83,
                                             0xDC90, 0xDC9F, 0xDCA0, 0xDCA4, 0xDCAD, 0xDCB0, 0xDCB2, 0xDCB3,
                                             0xDCBF, 0xDCC3, 0xDCE4, 0xDCED, 0xDCF0, 0xDFFF};
  // All strings of Length over the alphabet.
  auto all = [](const auto& alphabet, size_t length, auto&& check) {
    std::vector<size_t> at(length, 0);
    std::basic_string<typename std::decay_t<decltype(alphabet)>::value_type> s(length, alphabet[0]);
    for (;;) {
      check(s);
      size_t k = 0;
      while (k < length && ++at[k] == alphabet.size()) {
        at[k] = 0;
        s[k] = alphabet[0];
        ++k;
      }
      if (k == length) return;
      s[k] = alphabet[at[k]];
    }
  };
  for (size_t length = 3; length <= 4; ++length) {
    all(tricky, length, bytes);
    all(trickyUnits, length, units);
  }
  std::mt19937 random(32);
  for (int i = 0; i < 50000; ++i) {
    const size_t length = random() % 24;
    std::string b, r;
    std::u16string u, w;
    for (size_t k = 0; k < length; ++k) {
      b += tricky[random() % tricky.size()];
      r += static_cast<char>(random());
      u += trickyUnits[random() % trickyUnits.size()];
      w += static_cast<char16_t>(random());
    }
    bytes(b);
    bytes(r);
    units(u);
    units(w);
  }
  EXPECT_EQ(failures, 0);
}

// Valid text converts as Python's codecs convert it: every scalar value, both ways.
TEST(WideString, ValidTextConvertsAsPythonDoes) {
  TTempDir dir;
  const std::string script = dir.Write("all.py",
                                       "import sys\n"
                                       "text = ''.join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)\n"
                                       "open(sys.argv[1] + '/all.utf8', 'wb').write(text.encode('utf-8'))\n"
                                       "open(sys.argv[1] + '/all.utf16', 'wb').write(text.encode('utf-16-le'))\n"
                                       "print('ok')\n");
  ASSERT_EQ(ShellOutput("python3 '" + script + "' '" + dir.Path() + "'"), "ok");
  const std::string utf8 = ReadFileText(dir.File("all.utf8")), raw16 = ReadFileText(dir.File("all.utf16"));
  ASSERT_EQ(raw16.size() % 2, 0u);
  std::u16string utf16(raw16.size() / 2, u'\0');
  for (size_t i = 0; i < utf16.size(); ++i)
    utf16[i] = static_cast<char16_t>(static_cast<unsigned char>(raw16[2 * i]) |
                                     static_cast<unsigned char>(raw16[2 * i + 1]) << 8);
  ASSERT_EQ(utf16.size(), 0x110000u - 0x800u + 0x100000u);  // supplementary ones take two units
  EXPECT_TRUE(Utf8ToUtf16(utf8) == utf16);
  EXPECT_TRUE(Utf16ToUtf8(utf16) == utf8);
}

// A chain of forms that each depend on the next converts in one pass and keeps its
// place: a million high forms whose last is followed by a stray byte.
TEST(WideString, LongChainsOfFormsConvert) {
  std::string chain;
  for (int i = 0; i < 1000000; ++i) chain += "\xED\xA0\x80";
  const std::u16string highs = Utf8ToUtf16(chain);
  ASSERT_EQ(highs.size(), 1000000u);
  EXPECT_EQ(highs.front(), 0xD800);
  chain += '\x80';
  const std::u16string escaped = Utf8ToUtf16(chain);
  ASSERT_EQ(escaped.size(), 3000001u);
  EXPECT_EQ(escaped.front(), 0xDCED);
  EXPECT_TRUE(Utf16ToUtf8(escaped) == chain);
}

TEST(WideString, OwnerOutAndInOut) {
  WideString w("Tarvo");
  EXPECT_EQ(w.Utf8(), "Tarvo");
  WideString copy = w;
  EXPECT_EQ(copy.View(), u"Tarvo");
  auto fill = [](BSTR* out) { *out = BstrFromUtf8("filled"); };
  fill(w.Out());
  EXPECT_EQ(w.Utf8(), "filled");
  auto replace = [](BSTR* io) {
    SysFreeString(*io);
    *io = BstrFromUtf8("replaced");
  };
  replace(w.InOut());
  EXPECT_EQ(w.Utf8(), "replaced");
  WideString empty;
  EXPECT_NE(empty.Get(), nullptr);
  EXPECT_TRUE(empty.Empty());
}

}  // namespace
