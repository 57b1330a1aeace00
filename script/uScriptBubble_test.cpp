/*
 * Tests the bubble format four ways: files we write are read by an independent python reader,
 * files python writes at several zlib levels are read by us, our encoding is compared byte for
 * byte with a hand-built one, and malformed files are refused. Cases() supplies the shared inputs
 * for the first three tests, including empty parts, non-ASCII text, every byte value, a lone
 * surrogate and a large body. The hostile test checks the kind of refusal, that a reason is given
 * and that the target keeps its content.
 */
#include "uScriptBubble.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "TestSupport_testutil.h"

namespace {

// Two lowercase hex digits per byte, the same form as python's bytes.hex().
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Markup as little-endian bytes in hex, matching the bytes the python reader prints for the
// markup.
std::string Utf16Hex(std::u16string_view w) {
  std::string bytes;
  for (char16_t c : w) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return Hex(bytes);
}

// Little-endian, as the bubble stores its lengths.
std::string Int32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

// A literal with its NUL bytes.
template <size_t N>
std::string B(const char (&s)[N]) {
  // N counts the literal's terminating NUL, hence N - 1. Giving the length keeps embedded NULs
  // that a plain const char* constructor would stop at.
  return std::string(s, N - 1);
}

std::string Deflate(const std::string& body, int level = Z_DEFAULT_COMPRESSION) {
  // The same zlib calls as EncodeBubble, so at the default level the result can be compared byte
  // for byte with what the encoder writes.
  uLongf n = compressBound(static_cast<uLong>(body.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
            static_cast<uLong>(body.size()), level);
  out.resize(n);
  return out;
}

std::string Header(int64_t version = kBubbleVersion, std::string magic = "MVPB") {
  // The version and magic can be chosen, which lets the hostile cases build wrong headers.
  std::string h = magic;
  for (int i = 0; i < 8; ++i) h += static_cast<char>((static_cast<uint64_t>(version) >> (8 * i)) & 0xFF);
  return h;
}

struct TCase {
  const char* name;
  std::string script;
  std::u16string markup;
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"empty", "", u""},
      {"script only", "function main():integer;begin result := 0;end;", u""},
      {"markup only", "", u"<window id=\"w\"/>"},
      {"both, non-ASCII", "Status('\xc3\xa4\xc3\xb6\xc3\xbc');\r\n",
       u"<window title=\"\u00e4\u20ac\U0001F600\"><button label=\"OK\"/></window>"},
      {"every byte", [] {
         std::string s;
         // All 256 byte values in order, including NUL and the bytes from 0x80 up.
         for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
         return s;
       }(),
       std::u16string{u'\0', u'\uffff', static_cast<char16_t>(0xD800)}},  // a lone surrogate too
      {"large", std::string(300000, 'x') + "end", std::u16string(100000, u'y')},
  };
  return cases;
}

// Reads bubbles with python's struct and zlib and prints, for each, magic, version, the
// source and the markup as hex.
const char* kPyRead = R"(
import struct, sys, zlib
for path in sys.argv[1:]:
    d = open(path, 'rb').read()
    magic, version = struct.unpack_from('<4sq', d, 0)
    body = zlib.decompress(d[12:])
    n, = struct.unpack_from('<i', body, 0)
    src = body[4:4 + n]
    m, = struct.unpack_from('<i', body, 4 + n)
    mk = body[8 + n:8 + n + m]
    assert len(body) == 8 + n + m
    print(magic.decode(), version, 'src=' + src.hex(), 'markup=' + mk.hex())
)";

TEST(ScriptBubbleFile, OursReadByPython) {
  TTempDir dir;
  std::string args, want;
  for (size_t i = 0; i < Cases().size(); ++i) {
    const TCase& c = Cases()[i];
    const std::string path = dir.File("b" + std::to_string(i) + ".psb");
    WriteFileText(path, EncodeBubble(c.script, c.markup));
    args += " '" + path + "'";
    // One expected line per file, in the same order as the paths passed to python.
    want += (i ? "\n" : "") + std::string("MVPB 100000000 src=") + Hex(c.script) + " markup=" + Utf16Hex(c.markup);
  }
  EXPECT_EQ(ShellOutput("python3 '" + dir.Write("read.py", kPyRead) + "'" + args), want);
}

TEST(ScriptBubbleFile, PythonsReadByUs) {
  // Python writes each case at several compression levels; we read them all.
  TTempDir dir;
  std::string list;
  for (const TCase& c : Cases()) list += Hex(c.script) + " " + Utf16Hex(c.markup) + "\n";
  const std::string listPath = dir.Write("cases.txt", list);
  // For each case the python script writes files named <list>.<case>.<level> at levels 0, 1, 6 and
  // 9. Level 0 stores uncompressed blocks, so the decoder is tested on stored as well as
  // compressed deflate data.
  ShellOutput("python3 '" + dir.Write("write.py", R"(
import struct, sys, zlib
for i, line in enumerate(open(sys.argv[1]).read().splitlines()):
    hs, hm = (line.split(' ') + [''])[:2]
    src = bytes.fromhex(hs); mk = bytes.fromhex(hm)
    body = struct.pack('<i', len(src)) + src + struct.pack('<i', len(mk)) + mk
    for level in (0, 1, 6, 9):
        open('%s.%d.%d' % (sys.argv[1], i, level), 'wb').write(b'MVPB' + struct.pack('<q', 100000000) + zlib.compress(body, level))
)") + "' '" + listPath + "'");
  for (size_t i = 0; i < Cases().size(); ++i) {
    const TCase& c = Cases()[i];
    SCOPED_TRACE(c.name);
    for (int level : {0, 1, 6, 9}) {
      TBubbleContent got;
      ASSERT_EQ(DecodeBubble(ReadFileText(listPath + "." + std::to_string(i) + "." + std::to_string(level)), got),
                TBubbleDecode::Ok);
      EXPECT_EQ(got.Script, c.script);
      EXPECT_TRUE(got.Markup == c.markup);
    }
  }
}

TEST(ScriptBubbleFile, RoundTripAndCompressedAtTheDefaultLevel) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = EncodeBubble(c.script, c.markup);
    TBubbleContent got;
    ASSERT_EQ(DecodeBubble(file, got), TBubbleDecode::Ok);
    EXPECT_EQ(got.Script, c.script);
    EXPECT_TRUE(got.Markup == c.markup);
    // The body is rebuilt by hand, so the test fixes the exact byte layout and not only that the
    // round trip works.
    std::string body = Int32(static_cast<int32_t>(c.script.size())) + c.script +
                       Int32(static_cast<int32_t>(2 * c.markup.size()));
    for (char16_t ch : c.markup) body += std::string{static_cast<char>(ch & 0xFF), static_cast<char>(ch >> 8)};
    EXPECT_EQ(file, Header() + Deflate(body));
  }
}

TEST(ScriptBubbleFile, HostileFilesAreRefusedAndLeaveTheTargetAlone) {
  // A valid body: source "abc" and two markup bytes that decode to u"x". Most hostile cases change
  // only the header or wrap a broken body.
  const std::string good = Int32(3) + "abc" + Int32(2) + B("x\0");
  const std::string fine = Header() + Deflate(good);
  struct THostile {
    const char* name;
    std::string file;
    TBubbleDecode want;
  };
  // "header cut short" has 11 bytes, below the 12-byte minimum. "header alone" passes the header
  // check and then fails to inflate. "source length at INT32_MAX" tests that the length check does
  // not overflow. "inflates beyond the bound" compresses bound + 8 zero bytes into a small file,
  // so the refusal comes from the inflated size and not the file size.
  const std::vector<THostile> cases = {
      {"nothing", "", TBubbleDecode::BadHeader},
      {"header cut short", Header().substr(0, 11), TBubbleDecode::BadHeader},
      {"other magic", Header(kBubbleVersion, "MVPS") + Deflate(good), TBubbleDecode::BadHeader},
      {"lower-case magic", Header(kBubbleVersion, "mvpb") + Deflate(good), TBubbleDecode::BadHeader},
      {"newer version", Header(100000001) + Deflate(good), TBubbleDecode::BadHeader},
      {"version 0", Header(0) + Deflate(good), TBubbleDecode::BadHeader},
      {"header alone", Header(), TBubbleDecode::Damaged},
      {"not zlib", Header() + "garbage garbage garbage", TBubbleDecode::Damaged},
      {"zlib cut short", fine.substr(0, fine.size() - 5), TBubbleDecode::Damaged},
      {"adler damaged", fine.substr(0, fine.size() - 1) + static_cast<char>(fine.back() ^ 1), TBubbleDecode::Damaged},
      {"empty body", Header() + Deflate(""), TBubbleDecode::Damaged},
      {"source length negative", Header() + Deflate(Int32(-1) + Int32(0)), TBubbleDecode::Damaged},
      {"source longer than body", Header() + Deflate(Int32(100) + "abc"), TBubbleDecode::Damaged},
      {"source length at INT32_MAX", Header() + Deflate(Int32(INT32_MAX) + "abc"), TBubbleDecode::Damaged},
      {"markup length missing", Header() + Deflate(Int32(3) + "abc"), TBubbleDecode::Damaged},
      {"markup length negative", Header() + Deflate(Int32(0) + Int32(-2)), TBubbleDecode::Damaged},
      {"markup longer than body", Header() + Deflate(Int32(0) + Int32(8) + "ab"), TBubbleDecode::Damaged},
      {"inflates beyond the bound", Header() + Deflate(Int32(0) + Int32(0) + std::string(kBubbleMaxBody, '\0'), Z_BEST_SPEED),
       TBubbleDecode::Damaged},
  };
  for (const THostile& c : cases) {
    SCOPED_TRACE(c.name);
    // The target starts non-empty, so any write to it by a refused decode would be visible.
    TBubbleContent target{"keep", u"me"};
    std::string why;
    EXPECT_EQ(DecodeBubble(c.file, target, &why), c.want);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(target.Script, "keep");
    EXPECT_TRUE(target.Markup == u"me");
  }
}

TEST(ScriptBubbleFile, TolerantWhereOldFilesMayDiffer) {
  // Bytes behind the markup or behind the zlib stream are not read; an odd markup
  // count drops its last byte, as the wide-text reader does.
  TBubbleContent got;
  // Markup count 2 takes "b\0", and "tail" after it is ignored, giving u"b".
  ASSERT_EQ(DecodeBubble(Header() + Deflate(Int32(1) + "a" + Int32(2) + B("b\0tail")), got), TBubbleDecode::Ok);
  EXPECT_EQ(got.Script, "a");
  EXPECT_TRUE(got.Markup == u"b");
  // Markup count 3 gives one unit, u"c", and the odd "d" is dropped. The "junk" after the zlib
  // stream is never read.
  ASSERT_EQ(DecodeBubble(Header() + Deflate(Int32(0) + Int32(3) + B("c\0d")) + "junk", got), TBubbleDecode::Ok);
  EXPECT_EQ(got.Script, "");
  EXPECT_TRUE(got.Markup == u"c");
}

}  // namespace
