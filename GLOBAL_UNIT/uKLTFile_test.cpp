#include "uKLTFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "PythonPeer_testutil.h"

// =======================================================================================
// Typed stream routines

namespace {

std::string Written(const std::function<void(TStream&)>& write) {
  TMemoryStream m;
  write(m);
  return m.Bytes();
}

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(KLTFileStream, WriterLayouts) {
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"int", Written([](TStream& s) { StreamWriteInt(s, -2); }), B({0xFE, 0xFF, 0xFF, 0xFF})},
      {"dword", Written([](TStream& s) { StreamWriteDWord(s, 0x01020304); }), B({4, 3, 2, 1})},
      {"int64", Written([](TStream& s) { StreamWriteInt64(s, 100000001); }), B({0x01, 0xE1, 0xF5, 0x05, 0, 0, 0, 0})},
      {"empty str", Written([](TStream& s) { StreamWriteStr(s, ""); }), B({1, 0, 0, 0, 0})},
      {"str", Written([](TStream& s) { StreamWriteStr(s, "abcd"); }), B({5, 0, 0, 0, 'a', 'b', 'c', 'd', 0})},
      {"str flags 2", Written([](TStream& s) { StreamWriteStr(s, "abcd", kStrNoNul); }), B({4, 0, 0, 0, 'a', 'b', 'c', 'd'})},
      {"str flags 3", Written([](TStream& s) { StreamWriteStr(s, "abcd", kStrNoNul | kStrNoCount); }), "abcd"},
      {"str flags 1", Written([](TStream& s) { StreamWriteStr(s, "abcd", kStrNoCount); }), B({'a', 'b', 'c', 'd', 0})},
      {"null pchar", Written([](TStream& s) { StreamWritePChar(s, nullptr); }), B({0, 0, 0, 0})},
      {"empty pchar", Written([](TStream& s) { StreamWritePChar(s, ""); }), B({1, 0, 0, 0, 0})},
      {"pchar", Written([](TStream& s) { StreamWritePChar(s, "hi"); }), B({3, 0, 0, 0, 'h', 'i', 0})},
      {"empty wstr", Written([](TStream& s) { StreamWriteWStr(s, u""); }), B({0, 0, 0, 0})},
      {"wstr", Written([](TStream& s) { StreamWriteWStr(s, u"a\u20AC"); }), B({4, 0, 0, 0, 'a', 0, 0xAC, 0x20})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(KLTFileStream, PythonReadsWhatWeWrite) {
  TMemoryStream m;
  StreamWriteInt(m, INT32_MIN);
  StreamWriteDWord(m, 0xFFFFFFFEu);
  StreamWriteInt64(m, -1234567890123456789LL);
  StreamWriteStr(m, "Tarvo \xC3\xA4");
  StreamWritePChar(m, "make");
  StreamWriteWStr(m, u"\u00E4\U0001F600");
  const std::string out = RunPython(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
p = 0
def take(fmt):
    global p
    v = struct.unpack_from(fmt, d, p)
    p += struct.calcsize(fmt)
    return v[0]
print(take('<i'), take('<I'), take('<q'))
n = take('<i'); s = d[p:p+n]; p += n
assert s[-1] == 0
print(s[:-1].decode('utf-8'))
n = take('<i'); s = d[p:p+n]; p += n
print(s[:-1].decode('ascii'))
n = take('<i'); s = d[p:p+n]; p += n
print(s.decode('utf-16-le').encode('unicode_escape').decode())
print(p == len(d))
)",
                                    m.Bytes());
  EXPECT_EQ(out,
            "-2147483648 4294967294 -1234567890123456789\n"
            "Tarvo \xC3\xA4\n"
            "make\n"
            "\\xe4\\U0001f600\n"
            "True\n");
}

TEST(KLTFileStream, ReadersRoundTrip) {
  TMemoryStream m;
  StreamWriteInt(m, -7);
  StreamWriteDWord(m, 0xDEADBEEF);
  StreamWriteInt64(m, INT64_MIN);
  StreamWriteStr(m, "");
  StreamWriteStr(m, std::string("a\0b", 3));
  StreamWriteStr(m, "fixed", kStrNoCount);
  StreamWriteWStr(m, u"");
  StreamWriteWStr(m, u"w\u00E4");
  m.SetPosition(0);
  int32_t i = 0;
  uint32_t d = 0;
  int64_t l = 0;
  std::string s;
  std::u16string w;
  EXPECT_TRUE(StreamReadInt(m, i));
  EXPECT_EQ(i, -7);
  EXPECT_EQ(StreamReadDWord(m, d), 4);
  EXPECT_EQ(d, 0xDEADBEEF);
  EXPECT_EQ(StreamReadInt64(m, l), 8);
  EXPECT_EQ(l, INT64_MIN);
  StreamReadStr(m, s);
  EXPECT_EQ(s, "");
  StreamReadStr(m, s);
  EXPECT_EQ(s, std::string("a\0b", 3));
  StreamReadStr(m, s, 5);
  EXPECT_EQ(s, "fixed");
  StreamReadWStr(m, w);
  EXPECT_EQ(w, u"");
  StreamReadWStr(m, w);
  EXPECT_EQ(w, u"w\u00E4");
  EXPECT_EQ(m.Remaining(), 0);
  EXPECT_FALSE(StreamReadInt(m, i));
  EXPECT_EQ(i, 0);
}

TEST(KLTFileStream, StrLengthLimit) {
  std::string longest(kMaxStreamStr - 1, 'x');
  TMemoryStream ok;
  StreamWriteStr(ok, longest);
  ok.SetPosition(0);
  std::string s;
  StreamReadStr(ok, s);
  EXPECT_EQ(s, longest);

  TMemoryStream big;
  StreamWriteInt(big, 65536);
  big.SetPosition(0);
  try {
    StreamReadStr(big, s);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read fault, string is longer than 65535");
  }
  EXPECT_EQ(big.Position(), 4);  // right behind the count

  TMemoryStream neg(B({0xFF, 0xFF, 0xFF, 0xFF, 'a'}));
  EXPECT_THROW(StreamReadStr(neg, s), EReadError);
  TMemoryStream fixed;
  EXPECT_THROW(StreamReadStr(fixed, s, kMaxStreamStr), EReadError);
  EXPECT_EQ(fixed.Position(), 0);
}

// Damaged input: every reader gives an empty or false result, and a count far beyond the
// data allocates nothing for it.
TEST(KLTFileStream, TruncatedAndCorrupt) {
  const struct {
    const char* name;
    std::string bytes;
    int which;  // 0 Str, 1 WStr, 2 Int, 3 Int64
    int64_t endPos;
  } cases[] = {
      {"str no count", B({5, 0}), 0, 2},
      {"str short body", B({5, 0, 0, 0, 'a', 'b'}), 0, 6},
      {"str huge count", B({0xFF, 0xFF, 0, 0, 'a'}), 0, 5},
      {"str zero count", B({0, 0, 0, 0}), 0, 4},
      {"wstr no count", B({1}), 1, 1},
      {"wstr negative", B({0xFE, 0xFF, 0xFF, 0xFF, 'a', 0}), 1, 4},
      {"wstr huge", B({0xFE, 0xFF, 0xFF, 0x7F, 'a', 0}), 1, 6},
      {"wstr short", B({4, 0, 0, 0, 'a', 0}), 1, 6},
      {"int short", B({1, 2, 3}), 2, 3},
      {"int64 short", B({1, 2, 3, 4, 5}), 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream m(c.bytes);
    std::string s = "old";
    std::u16string w = u"old";
    int32_t i = 9;
    int64_t l = 9;
    switch (c.which) {
      case 0:
        StreamReadStr(m, s);
        EXPECT_EQ(s, "");
        break;
      case 1:
        StreamReadWStr(m, w);
        EXPECT_EQ(w, u"");
        break;
      case 2:
        EXPECT_FALSE(StreamReadInt(m, i));
        EXPECT_EQ(i, 0);
        break;
      default:
        EXPECT_EQ(StreamReadInt64(m, l), 5);
        EXPECT_EQ(l, 0);
    }
    EXPECT_EQ(m.Position(), c.endPos);
  }
  // An odd wide count drops its last byte.
  TMemoryStream odd(B({3, 0, 0, 0, 'a', 0, 'b'}));
  std::u16string w;
  StreamReadWStr(odd, w);
  EXPECT_EQ(w, u"a");
}

TEST(KLTFileStream, UnknownSizeStreamReadsInChunks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TFileStream r(fds[0], true);
  {
    TFileStream w(fds[1], true);
    StreamWriteInt(w, 0x7FFFFFF0);  // a wide count far beyond what follows
    w.WriteBuffer("ab", 2);
  }
  std::u16string text;
  StreamReadWStr(r, text);
  EXPECT_EQ(text, u"");
}

}  // namespace

// =======================================================================================
