/*
 * Runs the image module against files in a temporary folder. HEX text written there goes through
 * BuildImage, and its log lines are caught as text-and-colour pairs so that each case can compare
 * the whole log at once. The last-image file goes through LastImageBytes, ReadLastImage and
 * PageUnchanged. The fixture's one TTarvoImage is reused across Build calls; this works because
 * BuildImage clears the image, the page range and FOccupied before it reads. The last test checks
 * LongJumpAtStart against the AVR tool chain's disassembler, run on programs built for several
 * chips.
 */
#include "uTarvoImage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <numeric>

#include "tarvo_testutil.h"

using namespace tarvo;
using namespace tarvo_test;

namespace {

// One logged line. The defaulted equality lets a case compare the whole log vector with one
// EXPECT_EQ.
struct TLogLine {
  std::string Text;
  int32_t Color;
  bool operator==(const TLogLine&) const = default;
};
// Lets gtest print a failing line as "text"/colour instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const TLogLine& l) { return os << '"' << l.Text << "\"/" << l.Color; }

class ImageTest : public ::testing::Test {
 protected:
  // Each call overwrites prog.hex and appends to the same log. Cases that check a single message
  // clear the log first.
  int Build(std::string_view content) {
    std::string name = dir.File("prog.hex");
    WriteFile(name, content);
    return img.BuildImage(name, [this](std::string_view t, int32_t c) { log.push_back({std::string(t), c}); });
  }
  // Byte i is i * seed + 1, cut to 8 bits. With the default seed, byte 0 is 1, so no test byte is
  // zero at address 0.
  std::vector<uint8_t> Bytes(int n, int seed = 1) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * seed + 1);
    return v;
  }
  TTempDir dir;
  TTarvoImage img;
  std::vector<TLogLine> log;
};

// 7552 bytes from address 0 end exactly at kAppBytes, so every record fits. The end page is 7552 /
// 64 = 118, and the bytes from 7552 to 8191 stay zero from the memset.
TEST_F(ImageTest, FullApplicationAreaGivesAll118Pages) {
  auto data = Bytes(kAppBytes, 7);
  ASSERT_EQ(Build(HexFile(0, data)), 0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(img.FStartPage, 0);
  EXPECT_EQ(img.FEndPage, 118);
  EXPECT_EQ(img.FOccupied, 7552);
  EXPECT_EQ(std::memcmp(img.FImage, data.data(), data.size()), 0);
  for (int i = kAppBytes; i < kImageSize; ++i) ASSERT_EQ(img.FImage[i], 0) << i;
}

// 4096 bytes give 4096 / 64 = 64 pages. In the second file the data record spans bytes 96 and 97,
// so its pages are 1 to ceil(98 / 64) = 2.
TEST_F(ImageTest, PageRangeFollowsRecords) {
  ASSERT_EQ(Build(HexFile(0, Bytes(4096))), 0);
  EXPECT_EQ(img.FEndPage, 64);

  // The end record at address 0 brings the start page to 0.
  ASSERT_EQ(Build(HexRecord(0, 96, {0xAB, 0xCD}) + "\n:00000001FF\n"), 0);
  // The start page comes from the end record at address 0, not from the data record, whose start
  // page alone would be 96 / 64 = 1.
  EXPECT_EQ(img.FStartPage, 0);
  EXPECT_EQ(img.FEndPage, 2);
  EXPECT_EQ(img.FOccupied, 98);
  EXPECT_EQ(img.FImage[96], 0xAB);
  EXPECT_EQ(img.FImage[97], 0xCD);
  EXPECT_EQ(img.FImage[95], 0);
}

// The lower-case digits are turned into letters only after HexRecord has computed its checksums,
// so the checksums still match. The CR before an LF is dropped before the length test.
TEST_F(ImageTest, CrLfAndLfLinesAndLowerCaseDigits) {
  std::string crlf = HexRecord(0, 0, {1, 2, 3}) + "\r\n" + HexRecord(0, 64, {0xfe}) + "\n:00000001FF\r\n";
  for (char& c : crlf)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  ASSERT_EQ(Build(crlf), 0);
  EXPECT_EQ(img.FImage[2], 3);
  EXPECT_EQ(img.FImage[64], 0xFE);
  EXPECT_EQ(img.FEndPage, 2);
}

// Type 04 with value 0001 gives a base of 1 << 16 = 65536. Type 02 with value 1000 gives 0x1000 <<
// 4 = 65536 as well. Both push the following data record far past kAppBytes.
TEST_F(ImageTest, ExtendedAddressRecords) {
  // A zero base changes nothing, and such records are skipped without a checksum test.
  ASSERT_EQ(Build(":020000040000FA\n:020000020000FC\n:0200000400009A\n" + HexRecord(0, 0, {9}) + "\n:00000001FF\n"),
            0);
  EXPECT_EQ(img.FImage[0], 9);
  EXPECT_EQ(img.FEndPage, 1);

  // A non-zero base moves the data that follows, out of the robot's reach here.
  EXPECT_EQ(Build(HexRecord(4, 0, {0x00, 0x01}) + "\n" + HexRecord(0, 0, {9}) + "\n:00000001FF\n"), 1);
  EXPECT_EQ(log.back(), (TLogLine{"Hex file too large or address error!", clRed}));
  EXPECT_EQ(img.FImage[0], 0);
  EXPECT_EQ(Build(HexRecord(2, 0, {0x10, 0x00}) + "\n" + HexRecord(0, 0, {9}) + "\n:00000001FF\n"), 1);
  EXPECT_EQ(img.FImage[0], 0);

  // A small segment base is a real address inside the image.
  ASSERT_EQ(Build(HexRecord(2, 0, {0x00, 0x08}) + "\n" + HexRecord(0, 0, {9}) + "\n:00000001FF\n"), 0);
  // A segment value of 0008 gives a base of 8 << 4 = 128. The one byte at 128 sets the end page to
  // ceil(129 / 64) = 3.
  EXPECT_EQ(img.FImage[128], 9);
  EXPECT_EQ(img.FImage[0], 0);
  EXPECT_EQ(img.FEndPage, 3);
}

// Each header says length 4 at address 0, which puts page 0 into the range. The data record at 64
// then takes the end page to ceil(65 / 64) = 2.
TEST_F(ImageTest, OtherRecordsAreSkippedWithoutLengthOrChecksumTest) {
  // Short, long or with a wrong checksum: only the header is read, for the page range.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"03 bare header", ":04000003"},
      {"03 wrong checksum", ":0400000300000000FF"},
      {"05 one digit short", ":0400000500001"},
      {"05 too long", ":040000050000000000000000F7"},
      {"0A with CR", ":0000000A\r"},
      {"02 no checksum", ":020000020000"},
      {"04 wrong checksum", ":020000040000FF"},
  };
  // Every case must build with no log line at all. A message here would mean a non-data record got
  // a length or checksum test.
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    log.clear();
    ASSERT_EQ(Build(record + std::string("\n") + HexRecord(0, 64, {9}) + "\n:00000001FF\n"), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(img.FImage[64], 9);
    EXPECT_EQ(img.FStartPage, 0);
    EXPECT_EQ(img.FEndPage, 2);
  }
  // The end record, too, is taken as it stands.
  ASSERT_EQ(Build(HexRecord(0, 0, {1}) + "\n:00000001\n"), 0);
  EXPECT_EQ(img.FImage[0], 1);
}

struct TBadCase {
  const char* Name;
  std::string Content;
  TLogLine Message;
};

// All cases share ok, a valid first line, so every failure happens after some data has already
// been copied.
TEST_F(ImageTest, ErrorsEndTheReadWithOneMessage) {
  const std::string ok = HexRecord(0, 0, {1, 2, 3, 4}) + "\n";
  const std::string goodSum = HexRecord(0, 16, {1, 2, 3, 4});
  std::string badSum = goodSum;
  // Flipping the last checksum digit between 0 and 1 always changes the checksum and leaves it a
  // valid hex digit.
  badSum.back() = badSum.back() == '0' ? '1' : '0';
  const std::string unknown = "Unknown build RAM fault!\r\n";
  const std::vector<TBadCase> cases = {
      {"checksum", ok + badSum + "\n:00000001FF\n",
       {"HEX file chksum ERROR!\r\nLine 2: the checksum is " + badSum.substr(badSum.size() - 2) +
            " where the record's bytes give " + goodSum.substr(goodSum.size() - 2) + ".",
        clRed}},
      {"one digit short", ok + HexRecord(0, 16, {1, 2}).substr(0, 14) + "\n:00000001FF\n", {"HEX file line length ERROR!", clBlack}},
      {"line too short", ok + ":0400100001020304\n:00000001FF\n", {"HEX file line length ERROR!", clBlack}},
      {"line too long", ok + HexRecord(0, 16, {1, 2}) + "00\n:00000001FF\n", {"HEX file line length ERROR!", clBlack}},
      {"blank line", ok + "\n:00000001FF\n", {"Wrong hex-file format!", clRed}},
      {"no colon", ok + "00000001FF\n", {"Wrong hex-file format!", clRed}},
      {"missing end record", ok, {unknown + "The HEX file ends after line 1 without an end record (:00000001FF).", clBlack}},
      {"end record without LF", ok + ":00000001FF", {unknown + "Line 2, the last one, has no line break at its end.", clBlack}},
      {"empty file", "", {unknown + "The HEX file is empty.", clBlack}},
      {"ends at 7553", HexRecord(0, 7537, std::vector<uint8_t>(16, 1)) + "\n:00000001FF\n",
       {"Hex file too large or address error!", clRed}},
      {"far address", HexRecord(0, 0xFFF0, std::vector<uint8_t>(16, 1)) + "\n:00000001FF\n",
       {"Hex file too large or address error!", clRed}},
      {"end record beyond the pages", ok + HexRecord(1, 0xFFFF, {}) + "\n", {"Hex file too large or address error!", clRed}},
      {"other record beyond the pages", ok + HexRecord(3, 0x2000, {0, 0, 0, 0}) + "\n:00000001FF\n",
       {"Hex file too large or address error!", clRed}},
      {"no type", ok + ":0400100\n:00000001FF\n", {"HEX file line length ERROR!", clBlack}},
      {"segment base cut short", ok + ":020000020\n:00000001FF\n", {"HEX file line length ERROR!", clBlack}},
      {"linear base not hex", ok + ":020000040G00F9\n:00000001FF\n", {"Wrong hex-file format!", clRed}},
      {"not hex", ok + ":04001000010G0304E5\n:00000001FF\n", {"Wrong hex-file format!", clRed}},
      {"over-long line", ok + ":" + std::string(5000, '0') + "\n:00000001FF\n", {"HEX file line length ERROR!", clBlack}},
  };
  // The FEndPage bound holds because BuildImage widens the page range only for records that fit. A
  // record that reaches past 7552 never moves FEndPage.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    log.clear();
    EXPECT_EQ(Build(c.Content), 1);
    EXPECT_EQ(log, std::vector<TLogLine>{c.Message});
    // Nothing outside the robot's pages, ever.
    EXPECT_LE(img.FEndPage, kAppPages);
  }
}

// 7536 + 16 = 7552 is exactly kAppBytes; the fit test is addr + l <= kAppBytes. The last byte
// lands at index 7551.
TEST_F(ImageTest, RecordEndingExactlyAtTheLimitIsAccepted) {
  ASSERT_EQ(Build(HexRecord(0, 7536, std::vector<uint8_t>(16, 0x5A)) + "\n:00000001FF\n"), 0);
  EXPECT_EQ(img.FEndPage, 118);
  EXPECT_EQ(img.FImage[7551], 0x5A);
}

// The bad record fits, so it widens the page range before its checksum is tested: ceil(129 / 64) =
// 3. The byte at 0 from the first line stays in the image.
TEST_F(ImageTest, FailureKeepsWhatWasReadSoFar) {
  std::string bad = HexRecord(0, 128, {7});
  bad.back() = bad.back() == '0' ? '1' : '0';
  EXPECT_EQ(Build(HexRecord(0, 0, {5}) + "\n" + bad + "\n:00000001FF\n"), 1);
  EXPECT_EQ(img.FImage[0], 5);
  EXPECT_EQ(img.FStartPage, 0);
  EXPECT_EQ(img.FEndPage, 3);  // the failing record was seen
}

// The error text depends on the reader's open error. A missing path says "does not exist"; a FIFO,
// /dev/zero and a directory all say "is not a regular file".
TEST_F(ImageTest, MissingFileAndNonRegularFiles) {
  EXPECT_EQ(img.BuildImage(dir.File("none.hex"), [this](std::string_view t, int32_t c) { log.push_back({std::string(t), c}); }), 1);
  EXPECT_EQ(log, (std::vector<TLogLine>{{dir.File("none.hex") + " does not exist !", clRed}}));

  // A FIFO with no writer would block a reader forever; a device would never end.
  std::string fifo = dir.File("pipe.hex");
  // The FIFO has no writer, so a reader that opened it for reading would block. The test only
  // passes if BuildImage refuses it before reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {fifo, std::string("/dev/zero"), dir.Path()}) {
    log.clear();
    EXPECT_EQ(img.BuildImage(name, [this](std::string_view t, int32_t c) { log.push_back({std::string(t), c}); }), 1);
    EXPECT_EQ(log, (std::vector<TLogLine>{{name + " is not a regular file !", clRed}}));
  }
}

// The first digit pair is the high byte. A space makes HexWord fail, just as a letter beyond F
// does.
TEST(HexDigits, ByteAndWord) {
  EXPECT_EQ(HexByte("A5"), 0xA5);
  EXPECT_EQ(HexByte("0f"), 0x0F);
  EXPECT_EQ(HexByte("G0"), -1);
  EXPECT_EQ(HexWord("1D2e"), 0x1D2E);
  EXPECT_EQ(HexWord("12 4"), -1);
}

// path points at the last-image name inside a fresh temporary folder for each test.
class LastImageTest : public ::testing::Test {
 protected:
  TTempDir dir;
  std::string path = dir.File(kLastImageName);
};

// Each byte is i * 13 cut to 8 bits, so the pages differ from one another. All 128 pages give 22 +
// 8192 = 8214 bytes.
TEST_F(LastImageTest, FullFileLayout) {
  uint8_t image[kImageSize];
  for (int i = 0; i < kImageSize; ++i) image[i] = static_cast<uint8_t>(i * 13);
  std::string bytes = LastImageBytes(image, kImagePages);
  ASSERT_EQ(bytes.size(), 8214u);
  // The first 14 bytes are the magic, a zero byte and the eight-byte version, exactly as
  // LastImageBytes writes them.
  EXPECT_EQ(bytes.substr(0, 14), std::string("DIZUR\0\x00\xE1\xF5\x05\0\0\0\0", 14));
  // After the header comes the last page index, 128 - 1 = 127, then the page size 64, each as four
  // little-endian bytes.
  EXPECT_EQ(bytes.substr(14, 8), std::string("\x7F\0\0\0\x40\0\0\0", 8));
  EXPECT_EQ(std::memcmp(bytes.data() + 22, image, kImageSize), 0);

  WriteFile(path, bytes);
  TLastImage last;
  ASSERT_TRUE(ReadLastImage(path, last));
  EXPECT_EQ(last.Pages, 128);
  EXPECT_EQ(std::memcmp(last.Buf, image, kImageSize), 0);
  for (int p = 0; p < kImagePages; ++p) EXPECT_TRUE(PageUnchanged(image, last, p));
}

// A file of 3 pages is 22 + 3 * 64 = 214 bytes, and it vouches only for pages 0 to 2.
TEST_F(LastImageTest, OnlyStoredPagesVouch) {
  uint8_t image[kImageSize] = {};
  image[5] = 1;
  WriteFile(path, LastImageBytes(image, 3));
  EXPECT_EQ(ReadFile(path).size(), 22u + 3 * 64);
  TLastImage last;
  ASSERT_TRUE(ReadLastImage(path, last));
  EXPECT_EQ(last.Pages, 3);
  EXPECT_TRUE(PageUnchanged(image, last, 0));
  EXPECT_TRUE(PageUnchanged(image, last, 2));
  // Zeros beyond what was flashed are not what the robot holds.
  EXPECT_FALSE(PageUnchanged(image, last, 3));
  EXPECT_FALSE(PageUnchanged(image, last, 100));
  image[64] = 9;
  EXPECT_FALSE(PageUnchanged(image, last, 1));
}

// Each case patches a valid 128-page file in place with with(). Only one field differs from the
// good file, so the patched field alone causes the refusal.
TEST_F(LastImageTest, InvalidFilesAreNoLastImage) {
  uint8_t image[kImageSize] = {};
  std::string good = LastImageBytes(image, kImagePages);
  auto with = [&](int offset, std::string_view patch) {
    std::string s = good;
    s.replace(static_cast<size_t>(offset), patch.size(), patch);
    return s;
  };
  // A page index of 128 is past the last page, 127. Four 0xFF bytes read as -1. A page size of 65
  // or 32 is not 64. The short file holds 100 pages where 128 are promised.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"other magic", with(0, "DIZUS")},
      {"page index 128", with(14, std::string("\x80\0\0\0", 4))},
      {"negative page index", with(14, "\xFF\xFF\xFF\xFF")},
      {"page size 65", with(18, std::string("\x41\0\0\0", 4))},
      {"page size 32", with(18, std::string("\x20\0\0\0", 4))},
      {"short", good.substr(0, 22 + 64 * 100)},
      {"header only", good.substr(0, 10)},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    WriteFile(path, bytes);
    TLastImage last;
    // Pages starts at 7 so the test can show that ReadLastImage resets it to 0 even when it fails.
    last.Pages = 7;
    EXPECT_FALSE(ReadLastImage(path, last));
    EXPECT_EQ(last.Pages, 0);
  }
  TLastImage last;
  EXPECT_FALSE(ReadLastImage(dir.File("missing.ram"), last));
}

// The tool chain's own disassembler names the instruction at address 0 of what it built;
// ours is told a two-word jump exactly when it says jmp or call.
TEST_F(ImageTest, TheLongJumpAtAddressZeroIsWhatTheDisassemblerSees) {
  // Each case builds Source for Mcu with the tool chain, disassembles the ELF, and compares the
  // mnemonic at address 0 with LongJumpAtStart on the image built from the HEX file.
  struct Case {
    const char* Source;
    const char* Options;
    const char* Mcu;
    const char* Jump;  // null: none
  } cases[] = {
      {"robot.c", "", "atmega8", nullptr},
      {"robot.c", "", "atmega64", "JMP"},
      {"robot.c", "", "atmega128", "JMP"},
      {"robot.c", "", "atmega168", "JMP"},
      {"call_first.S", "-nostartfiles", "atmega64", "CALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " " + c.Mcu);
    const std::string hex = dir.File("p.hex"), bin = dir.File("p.bin");
    ASSERT_EQ(BuildAvrProgram(c.Source, c.Options, hex, bin, c.Mcu), "");
    std::string listing;
    ASSERT_EQ(tarvo_test::Run("avr-objdump -d '" + hex + ".elf'", &listing), 0);
    // The leading newline anchors the match to the line for address 0. An address that merely ends
    // in 0 cannot match.
    const size_t at = listing.find("\n   0:\t");
    ASSERT_NE(at, std::string::npos) << listing;
    // "   0:<TAB>bytes<TAB>mnemonic<TAB>operands"
    std::vector<std::string> fields;
    std::string field;
    // The line is split at tabs only. fields[0] is the address, fields[1] the bytes and fields[2]
    // the mnemonic.
    for (size_t k = at + 1; k < listing.size() && listing[k] != '\n'; ++k) {
      if (listing[k] == '\t') {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(listing[k]);
      }
    }
    fields.push_back(field);
    ASSERT_GE(fields.size(), 3u) << listing;
    ASSERT_EQ(Build(ReadFile(hex)), 0);
    const char* jump = LongJumpAtStart(img.FImage);
    // The expected answer from the case table and the disassembler's answer are checked
    // separately. Either check alone catches a mismatch.
    EXPECT_EQ(jump ? std::string(jump) : std::string(), c.Jump ? std::string(c.Jump) : std::string());
    const bool peerSaysLong = fields[2] == "jmp" || fields[2] == "call";
    EXPECT_EQ(jump != nullptr, peerSaysLong) << fields[2];
    if (jump) {
      EXPECT_EQ(fields[2], std::string(jump) == "JMP" ? "jmp" : "call");
    }
  }
}

}  // namespace
