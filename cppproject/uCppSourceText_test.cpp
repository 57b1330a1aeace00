/*
 * Checks that DecodeSourceText finds a file's encoding, line end and byte order mark, and that
 * EncodeSourceText, given the format found, writes the very same bytes back. It also checks three
 * more things. The Windows-1252 conversion must agree with python3's cp1252 codec for every byte.
 * Text that Windows-1252 cannot hold must be refused. Reading and writing must go through a
 * symbolic link, keep the file's mode, and take only regular files up to kMaxSourceFileBytes. A
 * last test checks that SourceKindOf picks a kind number from the file extension.
 */
#include "uCppSourceText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport_testutil.h"

namespace {

// One table row: the bytes on disk and the format and UTF-8 text that decoding them must give.
struct TFormatCase {
  const char* what;
  std::string bytes;
  TTextEncoding encoding;
  TLineEnd lineEnd;
  bool bom;
  std::string text;  // what the editor gets
};

// Bytes that are not valid UTF-8 are read as Windows-1252. Only a leading mark on valid UTF-8 is
// dropped from the text and kept as Bom. The first line end found sets LineEnd, and a text with
// none gets LF.
TEST(CppSourceText, DetectsTheFormAndGivesTheSameBytesBack) {
  const TFormatCase cases[] = {
      {"LF", "int a;\nint b;\n", TTextEncoding::Utf8, TLineEnd::LF, false, "int a;\nint b;\n"},
      {"CR LF", "int a;\r\nint b;\r\n", TTextEncoding::Utf8, TLineEnd::CRLF, false, "int a;\r\nint b;\r\n"},
      {"CR", "int a;\rint b;", TTextEncoding::Utf8, TLineEnd::CR, false, "int a;\rint b;"},
      {"mixed ends: the first counts", "a\r\nb\nc\r", TTextEncoding::Utf8, TLineEnd::CRLF, false, "a\r\nb\nc\r"},
      {"no line end", "x", TTextEncoding::Utf8, TLineEnd::LF, false, "x"},
      {"empty", "", TTextEncoding::Utf8, TLineEnd::LF, false, ""},
      {"UTF-8", "// gr\xC3\xBC\xC3\x9F " "\xE2\x82\xAC\r\n", TTextEncoding::Utf8, TLineEnd::CRLF, false,
       "// gr\xC3\xBC\xC3\x9F " "\xE2\x82\xAC\r\n"},
      {"UTF-8 with its mark", "\xEF\xBB\xBFint a;\n", TTextEncoding::Utf8, TLineEnd::LF, true, "int a;\n"},
      {"Windows-1252", "// Gr\xFC\xDF \x80 \x81\r\n", TTextEncoding::Windows1252, TLineEnd::CRLF, false,
       "// Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xC2\x81\r\n"},
      {"an overlong form is no UTF-8", "a\xC0\xAF", TTextEncoding::Windows1252, TLineEnd::LF, false,
       "a\xC3\x80\xC2\xAF"},
      {"a surrogate is no UTF-8", "\xED\xA0\x80", TTextEncoding::Windows1252, TLineEnd::LF, false,
       "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"a cut sequence at the end", "ab\xE2\x82", TTextEncoding::Windows1252, TLineEnd::LF, false,
       "ab\xC3\xA2\xE2\x80\x9A"},
      {"a mark before Windows-1252", "\xEF\xBB\xBF\xE9", TTextEncoding::Windows1252, TLineEnd::LF, false,
       "\xC3\xAF\xC2\xBB\xC2\xBF\xC3\xA9"},
      {"NUL bytes stay", std::string("a\0b\n", 4), TTextEncoding::Utf8, TLineEnd::LF, false,
       std::string("a\0b\n", 4)},
  };
  // Each row is decoded and then encoded with the detected format. Exact equality with the input
  // shows the format holds everything needed to rebuild the file.
  for (const TFormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    TSourceFormat f;
    const std::string text = DecodeSourceText(c.bytes, f);
    EXPECT_EQ(f.Encoding, c.encoding);
    EXPECT_EQ(f.LineEnd, c.lineEnd);
    EXPECT_EQ(f.Bom, c.bom);
    EXPECT_EQ(text, c.text);
    std::string back;
    ASSERT_TRUE(EncodeSourceText(text, f, back));
    EXPECT_EQ(back, c.bytes);
  }
}

// Runs python3 through the shell, so the test needs it on the path. Python's output is the
// lowercase hex of the UTF-8 for bytes 0 to 255, with each undefined byte mapped to the code point
// of the same number.
TEST(CppSourceText, Windows1252AsPythonReadsIt) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Python leaves five bytes undefined; they stand for the C1 control of their number.
  const std::string python = ShellOutput(
      "python3 -c \"import sys\n"
      "print(''.join(bytes([b]).decode('cp1252', errors='ignore') or chr(b) for b in range(256))"
      ".encode('utf-8').hex())\"");
  std::string hex;
  // Each UTF-8 byte becomes two lowercase hex digits, high nibble first, so byte 0xE9 gives "e9",
  // matching Python's hex().
  for (unsigned char c : Cp1252ToUtf8(all)) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(hex, python);
  // The reverse conversion must bring all 256 bytes back, the five undefined ones included.
  std::string back;
  ASSERT_TRUE(Utf8ToCp1252(Cp1252ToUtf8(all), back));
  EXPECT_EQ(back, all);
}

// Each text holds a character outside Windows-1252, so both the bare conversion and
// EncodeSourceText with that encoding must fail.
TEST(CppSourceText, Windows1252RefusesWhatItCannotWrite) {
  for (const char* text : {"a \xE2\x86\x92 b", "\xF0\x9F\x98\x80", "\xCE\xA9"}) {
    SCOPED_TRACE(text);
    std::string bytes;
    EXPECT_FALSE(Utf8ToCp1252(text, bytes));
    TSourceFormat f;
    f.Encoding = TTextEncoding::Windows1252;
    EXPECT_FALSE(EncodeSourceText(text, f, bytes));
  }
  EXPECT_FALSE(IsValidUtf8("\xF5\x80\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF"));
}

// The file is written through a link to real/main.c. Afterwards the link must still be a link, the
// target must hold the new bytes, and its 0640 mode must be unchanged.
TEST(CppSourceText, SavesThroughALinkAndKeepsTheMode) {
  TTempDir dir;
  const std::string target = dir.Write("real/main.c", "old\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string link = dir.File("main.c");
  std::filesystem::create_symlink("real/main.c", link);

  TSourceFormat f;
  f.Encoding = TTextEncoding::Windows1252;
  f.LineEnd = TLineEnd::CRLF;
  std::error_code ec;
  // The UTF-8 text is converted to Windows-1252 on the way out. On failure the error code's
  // message is shown.
  ASSERT_TRUE(WriteSourceFile(link, "n\xC3\xA9w\r\n", f, &ec)) << ec.message();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFileText(target), "n\xE9w\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Refused before anything is written.
  EXPECT_FALSE(WriteSourceFile(link, "\xE2\x86\x92", f, &ec));
  // The failure is reported as illegal_byte_sequence, and the earlier content is still there.
  EXPECT_EQ(ec, std::errc::illegal_byte_sequence);
  EXPECT_EQ(ReadFileText(target), "n\xE9w\r\n");

  std::string text;
  TSourceFormat read;
  ASSERT_TRUE(ReadSourceFile(link, text, read));
  EXPECT_EQ(text, "n\xC3\xA9w\r\n");
  // Reading back must detect the same encoding, line end and mark that were used for writing.
  EXPECT_EQ(read, f);
}

// A FIFO is refused with invalid_argument, and a file one byte over the limit with file_too_large.
// A directory and a missing file just fail; their error codes are not checked.
TEST(CppSourceText, ReadsOnlyRegularFilesOfSourceSize) {
  TTempDir dir;
  const std::string fifo = dir.File("pipe.c");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Write("big.c");
  ASSERT_EQ(::truncate(big.c_str(), kMaxSourceFileBytes + 1), 0);  // sparse: nothing is written

  std::string text;
  TSourceFormat f;
  std::error_code ec;
  EXPECT_FALSE(ReadSourceFile(fifo, text, f, &ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_FALSE(ReadSourceFile(big, text, f, &ec));
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_FALSE(ReadSourceFile(dir.Path(), text, f, &ec));
  EXPECT_FALSE(ReadSourceFile(dir.File("missing.c"), text, f, &ec));
}

}  // namespace

namespace {

// Only the last path component's final extension counts, whatever its case. c gives 1, cpp 2, h 3,
// hpp 4, S or s 5, and anything else 0. So "a.c.bak", "dir.c/x", a bare ".c" and "" give 0.
TEST(CppSourceText, KindsByExtensionIgnoringCase) {
  const std::pair<const char*, uint8_t> cases[] = {
      {"/p/main.c", 1}, {"/p/MAIN.C", 1},  {"/p/a.cpp", 2},     {"/p/a.CPP", 2},   {"/p/a.h", 3},
      {"/p/a.H", 3},    {"/p/a.hpp", 4},   {"/p/boot.S", 5},    {"/p/boot.s", 5},  {"/p/makefile", 0},
      {"/p/a.txt", 0},  {"/p/a.c.bak", 0}, {"/p/dir.c/x", 0},   {"/p/.c", 0},      {"", 0},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(SourceKindOf(name), kind) << name;
}

}  // namespace
