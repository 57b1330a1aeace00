/*
 * Checks the typed stream routines and the file and folder helpers against three kinds of
 * evidence: fixed byte layouts, a Python peer that reads the written bytes or computes expected
 * fields on its own, and real entries created in temporary folders. The stream tests write into a
 * TMemoryStream, rewind it with SetPosition(0) and then check both each value and the position
 * each reader leaves behind. The folder tests build their entries in a TTempDir, so listings,
 * filters and field formats can be compared line by line. Changes to the environment and time zone
 * go through EnvGuard.
 */
#include "uKLTFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "FileUtil.h"
#include "PythonPeer_testutil.h"
#include "TestSupport_testutil.h"

// =======================================================================================
// Typed stream routines

namespace {

// Runs one writer against a fresh memory stream and returns every byte it produced, so each table
// row below holds the output of exactly one call.
std::string Written(const std::function<void(TStream&)>& write) {
  TMemoryStream m;
  write(m);
  return m.Bytes();
}

// Builds a byte string from int literals, each cut to one char. A 0 stays inside the string
// instead of ending it, as it would in a C string literal.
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
  // The row name goes into the failure message, since a bare byte mismatch would not tell which
  // layout broke.
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

// The peer decodes the stream with struct's little-endian formats and slices texts by their
// counts, so a wrong byte order, count or terminator in any writer shows up as a decode error or a
// wrong line.
TEST(KLTFileStream, PythonReadsWhatWeWrite) {
  TMemoryStream m;
  StreamWriteInt(m, INT32_MIN);
  StreamWriteDWord(m, 0xFFFFFFFEu);
  StreamWriteInt64(m, -1234567890123456789LL);
  StreamWriteStr(m, "Tarvo \xC3\xA4");
  StreamWritePChar(m, "make");
  StreamWriteWStr(m, u"\u00E4\U0001F600");
  // The script asserts the NUL of the counted text and strips the last byte of the pchar. It
  // prints the wide text escaped, so the surrogate pair comes out as one code point. Its last line
  // checks that every written byte was consumed.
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

// Writes one value of each layout back to back and reads them in the same order. Each reader must
// stop exactly where the next value starts, so any over- or under-read shifts every later check.
TEST(KLTFileStream, ReadersRoundTrip) {
  TMemoryStream m;
  StreamWriteInt(m, -7);
  StreamWriteDWord(m, 0xDEADBEEF);
  StreamWriteInt64(m, INT64_MIN);
  StreamWriteStr(m, "");
  // The count, not a terminator, decides the length here, so all 3 bytes come back, including the
  // NUL in the middle.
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
  // The text was written with kStrNoCount, so the reader only gets it back when told Len 5. It
  // then reads 5 bytes and the NUL, with no count.
  StreamReadStr(m, s, 5);
  EXPECT_EQ(s, "fixed");
  StreamReadWStr(m, w);
  EXPECT_EQ(w, u"");
  StreamReadWStr(m, w);
  EXPECT_EQ(w, u"w\u00E4");
  EXPECT_EQ(m.Remaining(), 0);
  // The stream is now empty, so this read is short: it returns false and sets the value to 0
  // instead of keeping -7.
  EXPECT_FALSE(StreamReadInt(m, i));
  EXPECT_EQ(i, 0);
}

TEST(KLTFileStream, StrLengthLimit) {
  // 65534 bytes is the longest text both sides accept, because its count, 65535, is the limit
  // itself.
  std::string longest(kMaxStreamStr - 1, 'x');
  TMemoryStream ok;
  StreamWriteStr(ok, longest);
  ok.SetPosition(0);
  std::string s;
  StreamReadStr(ok, s);
  EXPECT_EQ(s, longest);

  TMemoryStream big;
  // A bare count of 65536 is one above the limit. The reader must raise before touching any body.
  StreamWriteInt(big, 65536);
  big.SetPosition(0);
  try {
    StreamReadStr(big, s);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read fault, string is longer than 65535");
  }
  EXPECT_EQ(big.Position(), 4);  // right behind the count

  // A negative count is refused as well, even though a byte follows it.
  TMemoryStream neg(B({0xFF, 0xFF, 0xFF, 0xFF, 'a'}));
  EXPECT_THROW(StreamReadStr(neg, s), EReadError);
  TMemoryStream fixed;
  // A Len of kMaxStreamStr is refused before anything is read, so the position stays 0.
  EXPECT_THROW(StreamReadStr(fixed, s, kMaxStreamStr), EReadError);
  EXPECT_EQ(fixed.Position(), 0);
}

// What the reader refuses is never written: the writer raises before the first byte, in
// every counted form, and the stream stays as it was.
TEST(KLTFileStream, WriterRefusesWhatTheReaderRefuses) {
  // This is one byte over the longest allowed text. It is written after a 4-byte Int, so the
  // checks can see whether the writer added anything behind it.
  const std::string tooLong(kMaxStreamStr, 'x');
  // Both forms that carry a count must refuse the same length, whether or not a NUL follows the
  // text.
  for (uint8_t flags : {uint8_t{0}, kStrNoNul}) {
    TMemoryStream m;
    StreamWriteInt(m, 42);
    try {
      StreamWriteStr(m, tooLong, flags);
      ADD_FAILURE() << "no error, flags " << int(flags);
    } catch (const EWriteError& e) {
      EXPECT_STREQ(e.what(), "Stream write fault, string is longer than 65534");
    }
    // Size and position are still 4, so no part of the count or the text reached the stream before
    // the error.
    EXPECT_EQ(m.Size(), 4) << int(flags);
    EXPECT_EQ(m.Position(), 4) << int(flags);
  }
  // A bare text carries no count, and its partners have their own length.
  TMemoryStream bare;
  StreamWriteStr(bare, tooLong, kStrNoCount);
  // Without a count the limit does not apply: 65535 bytes plus the NUL give 65536.
  EXPECT_EQ(bare.Size(), kMaxStreamStr + 1);
}

// Damaged input: every reader gives an empty or false result, and a count far beyond the
// data allocates nothing for it.
TEST(KLTFileStream, TruncatedAndCorrupt) {
  // Each row is damaged input for one reader, with the position it must leave. A short read
  // consumes whatever bytes are there, while a refused negative wide count stops right behind the
  // count.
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
    // The outputs start non-empty and non-zero, so the checks prove that each reader clears them
    // on failure.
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
        // Int64 reports the 5 bytes it did get while still leaving the value 0.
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

// A pipe has no size to check a count against, so the reader must fetch in chunks until the data
// runs out. A wide count far beyond the 2 bytes that follow must then give the empty text rather
// than an allocation of the whole count.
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
// Files and folders

namespace {

using Lines = std::vector<std::string>;

// "*" matches any run including an empty one, so "a**b" matches "ab". "?" matches exactly one
// character, so "x?.fls" rejects both "x.fls" and "x10.fls". An empty name still matches "*".
TEST(FileMask, Table) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"Tarvo.flx", "*.flx", true},      {"TARVO.FLX", "*.flx", true},       {"cfg.tfcfg", "*.TFCFG", true},
      {"tarvo.flxx", "*.flx", false},    {"tarvo.fl", "*.flx", false},       {"flx", "*.flx", false},
      {"abc", "*.*", true},              {".hidden", "*.*", true},           {"a.b.c", "*.c", true},
      {"x1.fls", "x?.fls", true},        {"x10.fls", "x?.fls", false},       {"x.fls", "x?.fls", false},
      {"readme", "readme.*", true},      {"readme.txt", "readme.*", true},   {"readme.txt", "readme", false},
      {"anything", "*", true},           {"axxbyyb", "a*b", true},           {"axxbyy", "a*b", false},
      {"ab", "a**b", true},              {"Makefile", "makefile", true},     {"make_all.cmd", "make_*.cmd", true},
      {"a.b", "?.?", true},              {"ab", "???", false},               {"", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

// A folder with every kind of entry that a listing meets.
struct Listing : ::testing::Test {
  // The folder holds regular files, a hidden name, a read-only file, a folder, a FIFO and a
  // dangling symlink. The last two are the entries that get the system bit.
  TTempDir dir;
  std::string Mask(const char* m) const { return dir.Path() + "/" + m; }
  void SetUp() override {
    dir.Write("b.flx", "b");
    dir.Write("A.flx", "aa");
    // This name holds a blank, so listings quote it. Its 10 bytes make its size easy to tell
    // apart.
    dir.Write("c d.flx", "0123456789");
    dir.Write(".hid.flx");
    dir.Write("z.txt", "z");
    ::chmod(dir.Write("ro.flx", "r").c_str(), 0444);
    std::filesystem::create_directory(dir.Path() + "/sub.flx");
    ::mkfifo(Mask("p.flx").c_str(), 0600);
    ::symlink("nowhere", Mask("dead.flx").c_str());
  }
  // The list starts with a stale line, so every check also proves that ListFiles replaces the
  // contents. PointDecimal is on, so date numbers do not depend on the locale. The default fields
  // value 1 gives the name alone.
  Lines List(const char* mask, int attr, uint8_t fields = 1, const char* ext = "") const {
    Lines l = {"stale"};
    ListFiles(Mask(mask), attr, l, true, fields, ext);
    return l;
  }
};

// Sorting ignores case, so "A.flx" falls between ".hid.flx" and "b.flx". A missing folder, a mask
// with no match and an empty mask all give an empty list rather than an error.
TEST_F(Listing, NamesSortedIgnoringCase) {
  EXPECT_EQ(List("*.flx", faAnyFile),
            (Lines{".hid.flx", "A.flx", "b.flx", "\"c d.flx\"", "dead.flx", "p.flx", "ro.flx", "sub.flx"}));
  EXPECT_EQ(List("*.FLX", faAnyFile).size(), 8u);
  EXPECT_EQ(List("*", faAnyFile).front(), ".");  // the folder's own entries when folders are asked for
  EXPECT_EQ(List("*", faAnyFile)[1], "..");
  EXPECT_EQ(List("nothing*", faAnyFile), Lines{});
  EXPECT_EQ(List("missing/*", faAnyFile), Lines{});
  EXPECT_EQ(List("", faAnyFile), Lines{});
}

TEST_F(Listing, AttributeBitsAndFilters) {
  // Fields 1 | 4 give the name and the attribute number: 32 for archive, 34 for archive and
  // hidden, 33 for archive and read-only, 16 for a folder, and 4 for the FIFO and the dead link.
  EXPECT_EQ(List("*.flx", faAnyFile, 1 | 4),
            (Lines{".hid.flx;34", "A.flx;32", "b.flx;32", "\"c d.flx\";32", "dead.flx;4", "p.flx;4", "ro.flx;33",
                   "sub.flx;16"}));
  // Hidden, system and folder entries only when asked for; the rest when all its bits are.
  EXPECT_EQ(List("*.flx", faArchive | faReadOnly), (Lines{"A.flx", "b.flx", "\"c d.flx\"", "ro.flx"}));
  // Without faReadOnly in Attr, ro.flx is left out, because one of its bits is not asked for.
  EXPECT_EQ(List("*.flx", faArchive), (Lines{"A.flx", "b.flx", "\"c d.flx\""}));
  EXPECT_EQ(List("*.flx", faDirectory), (Lines{"sub.flx"}));
  EXPECT_EQ(List("*.flx", faArchive | faHidden), (Lines{".hid.flx", "A.flx", "b.flx", "\"c d.flx\""}));
  EXPECT_EQ(List("*.flx", faSysFile | faArchive), (Lines{"A.flx", "b.flx", "\"c d.flx\"", "dead.flx", "p.flx"}));
  // The extension filter narrows "*" and ignores case. Leaving out faDirectory also drops "." and
  // "..", not just sub.flx.
  EXPECT_EQ(List("*", faAnyFile & ~faDirectory, 1, ".FLX"),
            (Lines{".hid.flx", "A.flx", "b.flx", "\"c d.flx\"", "dead.flx", "p.flx", "ro.flx"}));
}

TEST_F(Listing, FieldsInTheirOrder) {
  // Fields 3 is name and size. Fields 2 is the size alone, so that line starts with the separator.
  EXPECT_EQ(List("c d.flx", faAnyFile, 3), Lines{"\"c d.flx\";10"});
  EXPECT_EQ(List("c d.flx", faAnyFile, 2), Lines{";10"});
  EXPECT_EQ(List("*", faAnyFile, 1, ".txt"), Lines{"z.txt"});
  EXPECT_EQ(List("*", faAnyFile, 1, ".TXT"), Lines{"z.txt"});

  // The three times and the DOS value as python reads them from the file itself.
  std::string want = RunPython(R"PY(
import os, sys, time, datetime as dt
s = os.stat(open(sys.argv[1]).read())
def day(t):
    d = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=int(t // 1))
    return "%.2f" % ((d - dt.datetime(1899, 12, 30)).total_seconds() / 86400)
l = time.localtime(s.st_mtime)
dos = ((l.tm_year - 1980) << 25) | (l.tm_mon << 21) | (l.tm_mday << 16) | (l.tm_hour << 11) | (l.tm_min << 5) | (l.tm_sec // 2)
print("A.flx;2;32;%d;%s;?;%s" % (dos, day(s.st_mtime), day(s.st_atime)), end="")
)PY",
                               Mask("A.flx"));
  // 0x7F asks for all seven fields. The peer writes "?" for creation, so that field is left out of
  // the comparison below.
  Lines got = List("A.flx", faAnyFile, 0x7F);
  ASSERT_EQ(got.size(), 1u);
  // Creation time comes from statx, which python does not offer: compare the others.
  std::vector<std::string> g, w;
  for (auto [line, out] : {std::pair{got[0], &g}, std::pair{want, &w}}) {
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ';');) out->push_back(f);
  }
  ASSERT_EQ(g.size(), 7u) << got[0];
  ASSERT_EQ(w.size(), 7u) << want;
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 6u}) EXPECT_EQ(g[i], w[i]) << i << ": " << got[0] << " vs " << want;
  EXPECT_EQ(g[5].size(), g[4].size());  // a date-time with two decimals too
}

// The tree holds hits at the root and one and two levels down, a folder named like the target, and
// a link from b back to the root. Together they exercise the case-insensitive name test, the
// depth-first order and the rule that a folder is searched once.
TEST(FindRecursive, DepthFirstWithStopAndPaths) {
  TTempDir dir;
  const std::string root = dir.Path();
  dir.Write("a/target.TXT");
  dir.Write("b/c/target.txt");
  dir.Write("target.txt");
  dir.Write("other.txt");
  std::filesystem::create_directories(root + "/d/TARGET.txt");  // a folder of that name is no hit
  std::filesystem::create_directory_symlink(root, root + "/b/loop");

  Lines l = {"kept"};
  // Flags 0 searches only Dir and appends the bare name behind the existing line.
  EXPECT_TRUE(FindFilesRecursive("TARGET.txt", root, 0, l));
  EXPECT_EQ(l, (Lines{"kept", "target.txt"}));

  l.clear();
  // With flags 1 the hits come in the order a, then b/c, then the root's own file. Names keep
  // their case from disk, and the loop through b/loop adds nothing twice.
  EXPECT_TRUE(FindFilesRecursive("target.txt", root, 1, l));
  EXPECT_EQ(l, (Lines{"target.TXT", "target.txt", "target.txt"}));

  l.clear();
  // Flags 5 give full paths. A trailing "/" on Dir does not double the separator.
  EXPECT_TRUE(FindFilesRecursive("target.txt", root + "/", 5, l));
  EXPECT_EQ(l, (Lines{root + "/a/target.TXT", root + "/b/c/target.txt", root + "/target.txt"}));

  l.clear();
  // Flags 7 also stop at the first hit, which in depth-first order is the one under a.
  EXPECT_TRUE(FindFilesRecursive("target.txt", root, 7, l));
  EXPECT_EQ(l, (Lines{root + "/a/target.TXT"}));

  l.clear();
  EXPECT_TRUE(FindFilesRecursive("target.txt", root + "/b", 7, l));
  EXPECT_EQ(l, (Lines{root + "/b/c/target.txt"}));

  l = {"kept"};
  // Failed searches leave the list untouched. "*.txt" is taken literally, so it matches nothing.
  EXPECT_FALSE(FindFilesRecursive("absent.txt", root, 1, l));
  EXPECT_FALSE(FindFilesRecursive("target.txt", root + "/missing", 1, l));
  EXPECT_FALSE(FindFilesRecursive("*.txt", root, 1, l));  // no wildcards
  EXPECT_EQ(l, Lines{"kept"});
}

TEST(FileNames, UniqueAndExpanded) {
  TTempDir dir;
  EnvGuard env;
  env.Set("TFX_DIR", dir.Path().c_str());
  // Numbering starts at 1 and skips existing files, with or without a trailing "/" on Dir. The
  // existence test expands the name, but the result keeps Dir as given.
  EXPECT_EQ(UniqueFileName(dir.Path(), "x", ".fls"), dir.Path() + "/x1.fls");
  dir.Write("x1.fls");
  EXPECT_EQ(UniqueFileName(dir.Path() + "/", "x", ".fls"), dir.Path() + "/x2.fls");
  EXPECT_EQ(UniqueFileName("%TFX_DIR%", "x", ".fls"), "%TFX_DIR%/x2.fls");  // tested expanded, given back as is
  EXPECT_TRUE(FileExistsExpanded("%TFX_DIR%/x1.fls"));
  EXPECT_FALSE(FileExistsExpanded("%TFX_DIR%/x2.fls"));
  EXPECT_FALSE(FileExistsExpanded("%TFX_DIR%"));  // a folder is no file
  EXPECT_FALSE(FileExistsExpanded(""));
}

TEST(FileNames, TempFilesAreCreatedPrivately) {
  TTempDir dir;
  EnvGuard env;
  env.Set("TMPDIR", dir.Path().c_str());
  // Each call creates the next free "~n" under PrivateTempDir, which follows TMPDIR. The file must
  // really exist, as a regular, empty file with mode 0600.
  std::string first = TempFileName(".vmp");
  EXPECT_EQ(first, PrivateTempDir() + "/~1.vmp");
  struct stat st {};
  ASSERT_EQ(::lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(TempFileName(".vmp"), PrivateTempDir() + "/~2.vmp");
  // An existing name, even a dangling symlink, counts as taken, so the next number is used instead
  // of following the link.
  ASSERT_EQ(::symlink("/nowhere", (PrivateTempDir() + "/~3.vmp").c_str()), 0);
  EXPECT_EQ(TempFileName(".vmp"), PrivateTempDir() + "/~4.vmp");  // a planted name is passed over
  // The numbering is per extension: a name with no extension starts again at "~1", since that name
  // is still free.
  EXPECT_EQ(TempFileName(""), PrivateTempDir() + "/~1");

  // With TMPDIR pointing to a missing folder, no file can be created and the result is empty.
  env.Set("TMPDIR", (dir.Path() + "/no/such/folder").c_str());
  EXPECT_EQ(TempFileName(".vmp"), "");
}

TEST(FileNames, TrailingSlashes) {
  struct Case {
    const char* in;
    const char* with;
    const char* without;
  } cases[] = {{"a", "a/", "a"}, {"a/", "a/", "a"}, {"", "/", ""}, {"/", "/", "/"}, {"a//", "a//", "a/"}};
  for (const Case& c : cases) {
    EXPECT_EQ(IncludeTrailingBackslash(c.in), c.with) << c.in;
    EXPECT_EQ(ExcludeTrailingBackslash(c.in), c.without) << c.in;
  }
}

TEST(FileNames, FileTimeTextIsTheLastWriteInLocalTime) {
  TTempDir dir;
  dir.Write("f.txt", "x");
  const timespec when[2] = {{1709626530, 0}, {1709626530, 0}};  // 2024-03-05 08:15:30 UTC
  // The last write is set to an exact second, so the expected text depends only on the zone. Shown
  // in local time, the minute is kept and the seconds are dropped.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("f.txt").c_str(), when, 0), 0);
  {
    EnvGuard env;
    env.Set("TZ", "XYZ-1");  // an hour east of UTC, no zone file needed
    ::tzset();
    EXPECT_EQ(FileTimeText(dir.File("f.txt")), "2024-03-05 09:15");
    EXPECT_EQ(FileTimeText(dir.File("gone.txt")), "");
  }
  ::tzset();
}

TEST(FileNames, FileTimeToDateTimeDropsMilliseconds) {
  // Fractions of a second are cut off, not rounded: 0.999 s past the Unix epoch still gives
  // exactly 25569, the epoch's date number. 43200 seconds is half a day, so .5. A FILETIME with
  // the top bit set has no calendar date and gives 0.
  EXPECT_EQ(FileTimeToDateTime(UnixTimeToFileTime(0, 999000000)), 25569.0);
  EXPECT_EQ(FileTimeToDateTime(UnixTimeToFileTime(43200)), 25569.5);
  EXPECT_EQ(FileTimeToDateTime(FILETIME{0, 0}), -109205.0);
  EXPECT_EQ(FileTimeToDateTime(UInt64ToFileTime(1ull << 63)), 0.0);
}

}  // namespace

// =======================================================================================
