/*
 * Checks the memory images through their COM interfaces only: interface identity, stream seeking
 * and growth, HEX reading case by case, HEX writing, raw image files, and loading and saving on
 * disk, including a FIFO and a directory. The helpers fill an image by writing bytes from position
 * 0 and read it back byte by byte, the way a caller of IuCMemStream would. A second group builds
 * real AVR programs with avr-gcc and avr-objcopy and checks the results both ways: our reader
 * against srec_cat's binary, and srec_cat's reading of our HEX against the image. The last test
 * loads damaged variants of a valid file and asks only for a known result and an image within
 * kMaxImageSize.
 */
#include "uAvrMemFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestSupport_testutil.h"
#include "WideString.h"

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// EXPECT_EQ rather than ASSERT_EQ, because gtest's ASSERT_* can only be used in functions
// returning void.
ComPtr<IuCMemFile> NewHex() {
  ComPtr<IuCMemFile> f;
  EXPECT_EQ(NewHexFile(f.Put()), S_OK);
  return f;
}
ComPtr<IuCMemFile> NewBin() {
  ComPtr<IuCMemFile> f;
  EXPECT_EQ(NewBinFile(f.Put()), S_OK);
  return f;
}

// Every byte of the image, through the stream interface.
std::vector<uint8_t> ImageOf(IuCMemFile* f) {
  // The size is taken before reading, and the byte count is compared with it, so a ReadByte that
  // stops early and a GetSize that disagrees both fail. Rewind leaves the position at the end for
  // the caller.
  auto s = ComPtr<IuCMemStream>::QueryFrom(f);
  std::vector<uint8_t> out;
  int32_t size = -1;
  EXPECT_EQ(s->GetSize(&size), S_OK);
  s->Rewind();
  uint8_t b;
  while (s->ReadByte(&b) == S_OK) out.push_back(b);
  EXPECT_EQ(static_cast<int32_t>(out.size()), size);
  return out;
}

HRESULT LoadHexText(IuCMemFile* f, const std::string& text) {
  TMemoryStream m(text);
  return f->LoadFromStream(&m);
}

std::string SaveHexText(IuCMemFile* f) {
  TMemoryStream m;
  EXPECT_EQ(f->SaveToStream(&m), S_OK);
  return m.Bytes();
}

// An ASSERT here only returns from this helper, stopping at the first refused byte. Writing starts
// at position 0, so on a longer image the tail would stay.
void Fill(IuCMemFile* f, const std::vector<uint8_t>& bytes) {
  auto s = ComPtr<IuCMemStream>::QueryFrom(f);
  s->Rewind();
  for (uint8_t b : bytes) ASSERT_EQ(s->WriteByte(&b), S_OK);
}

// Data at Pos, erased flash before it.
std::vector<uint8_t> At(size_t Pos, const std::vector<uint8_t>& Data) {
  // At(0x30, {2, 0x33, 0x7A}) gives 0x33 bytes: 0x30 of $FF, then the three data bytes.
  std::vector<uint8_t> v(Pos + Data.size(), 0xFF);
  for (size_t i = 0; i < Data.size(); ++i) v[Pos + i] = Data[i];
  return v;
}

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

// The type 01 end record with count 0 at address 0, in the CR LF form the writer emits.
const std::string kEnd = ":00000001FF\r\n";

}  // namespace

// The GUIDs must match the header's text. From either interface, querying the other gives back the
// same pointer, and both give the same IUnknown, as COM identity requires.
TEST(uAvrMemFile, InterfacesAnswerWithTheirIdentifiers) {
  EXPECT_EQ(GuidToString(IID_IuCMemStream), "{1691D7ED-1F14-4B09-98F2-53E5BE91D674}");
  EXPECT_EQ(GuidToString(IID_IuCMemFile), "{96119846-3B7D-45F8-AEF9-E7077E45D741}");
  for (auto f : {NewHex(), NewBin()}) {
    auto s = ComPtr<IuCMemStream>::QueryFrom(f.Get());
    ASSERT_TRUE(s);
    auto back = ComPtr<IuCMemFile>::QueryFrom(s.Get());
    EXPECT_EQ(back.Get(), f.Get());
    auto u1 = ComPtr<IUnknown>::QueryFrom(f.Get()), u2 = ComPtr<IUnknown>::QueryFrom(s.Get());
    EXPECT_EQ(u1.Get(), u2.Get());
  }
  EXPECT_EQ(NewHexFile(nullptr), E_POINTER);
}

// Every null out- or in-pointer gives E_INVALIDARG before anything else is looked at.
TEST(uAvrMemFile, StreamOperations) {
  auto f = NewBin();
  auto s = ComPtr<IuCMemStream>::QueryFrom(f.Get());
  EXPECT_EQ(s->GetPosition(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->GetSize(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->ReadByte(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->ReadWord(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->WriteByte(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->WriteWord(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->CopyTo(nullptr), E_INVALIDARG);

  const uint16_t w = 0x1234;
  const uint8_t b = 0x56;
  // 0x1234 is stored low byte first, so the image becomes 34 12, and then 56.
  EXPECT_EQ(s->WriteWord(&w), S_OK);
  EXPECT_EQ(s->WriteByte(&b), S_OK);
  EXPECT_EQ(ImageOf(f.Get()), Bytes({0x34, 0x12, 0x56}));

  int32_t pos = -1;
  // On the 3-byte image, -1 from the end gives 2, then -1 from the position gives 1. Origins 3 and
  // -1 are out of range, and -5 from 1 would reach -4.
  EXPECT_EQ(s->Seek(-1, 2, &pos), S_OK);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(s->Seek(-1, 1, nullptr), S_OK);
  EXPECT_EQ(s->GetPosition(&pos), S_OK);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(s->Seek(0, 3, &pos), E_FAIL);
  EXPECT_EQ(s->Seek(0, -1, &pos), E_FAIL);
  EXPECT_EQ(s->Seek(-5, 1, &pos), E_FAIL);  // before the start: refused, the position stays
  EXPECT_EQ(s->GetPosition(&pos), S_OK);
  EXPECT_EQ(pos, 1);

  // An odd-sized image: the last word cannot be read whole, and its byte is consumed.
  uint16_t word = 0;
  EXPECT_EQ(s->Seek(0, 0, nullptr), S_OK);
  // From 0 the word 34 12 reads as 0x1234. Only one byte is left after it, so the second ReadWord
  // fails and takes that byte, and ReadByte then finds the end too.
  EXPECT_EQ(s->ReadWord(&word), S_OK);
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(s->ReadWord(&word), S_FALSE);
  EXPECT_EQ(s->GetPosition(&pos), S_OK);
  EXPECT_EQ(pos, 3);
  uint8_t byte = 0;
  EXPECT_EQ(s->ReadByte(&byte), S_FALSE);

  // Writing past the end: the bytes between read as erased flash.
  EXPECT_EQ(s->Seek(6, 0, nullptr), S_OK);
  EXPECT_EQ(s->WriteByte(&b), S_OK);
  EXPECT_EQ(ImageOf(f.Get()), Bytes({0x34, 0x12, 0x56, 0xFF, 0xFF, 0xFF, 0x56}));
  // ...but not past the limit.
  EXPECT_EQ(s->Seek(kMaxImageSize, 0, nullptr), S_OK);
  EXPECT_EQ(s->WriteByte(&b), S_FALSE);
  EXPECT_EQ(s->GetSize(&pos), S_OK);
  EXPECT_EQ(pos, 7);
}

TEST(uAvrMemFile, CopyToHandsOverEveryByteWhateverThePosition) {
  auto a = NewBin(), b = NewHex();
  Fill(a.Get(), Bytes({1, 2, 3}));
  auto sa = ComPtr<IuCMemStream>::QueryFrom(a.Get()), sb = ComPtr<IuCMemStream>::QueryFrom(b.Get());
  // The position is 2, yet all three bytes arrive.
  EXPECT_EQ(sa->Seek(2, 0, nullptr), S_OK);
  EXPECT_EQ(sa->CopyTo(sb.Get()), S_OK);
  EXPECT_EQ(ImageOf(b.Get()), Bytes({1, 2, 3}));
  // Onto itself: appended at its own position, from a copy of what it held.
  EXPECT_EQ(sa->Seek(0, 2, nullptr), S_OK);
  EXPECT_EQ(sa->CopyTo(sa.Get()), S_OK);
  EXPECT_EQ(ImageOf(a.Get()), Bytes({1, 2, 3, 1, 2, 3}));
}

// Name labels failures. Image is what must be held after the load, including the part kept by a
// load that failed.
struct HexCase {
  const char* Name;
  std::string Text;
  HRESULT Result;
  std::vector<uint8_t> Image;
};

TEST(uAvrMemFile, HexReadingTable) {
  // The longest record is 260 bytes (count, two address bytes, type, 255 data bytes, checksum),
  // which is 520 digits plus the colon, 521 characters. 600 digits is past that.
  const std::string longLine = ":" + std::string(600, '0') + "\r\n";
  // A failed record keeps the records before it, as the checksum case shows with 3 bytes. The type
  // 3 line is neither the length its count asks nor hex after its header, yet it loads, so a
  // skipped type is not checked past its header. A 04 record must have count 2. Upper address
  // 0x0100 puts data at 0x01000000, exactly kMaxImageSize, so a single byte there is too much.
  const HexCase cases[] = {
      {"one record at $30", ":0300300002337A1E\r\n" + kEnd, S_OK,
       At(0x30, Bytes({0x02, 0x33, 0x7A}))},
      {"lower-case digits", ":0300000002337a4e\r\n" + kEnd, S_OK, Bytes({0x02, 0x33, 0x7A})},
      {"LF only", ":0300000002337A4E\n:00000001FF\n", S_OK, Bytes({0x02, 0x33, 0x7A})},
      {"end record without line end", ":0300000002337A4E\r\n:00000001FF", S_OK, Bytes({0x02, 0x33, 0x7A})},
      {"no end record", ":0300000002337A4E\r\n", E_UNEXPECTED, Bytes({0x02, 0x33, 0x7A})},
      {"empty stream", "", E_UNEXPECTED, {}},
      {"checksum off by one", ":0300000002337A4E\r\n:0100030011EC\r\n" + kEnd, HEX_E_CHECKSUM,
       Bytes({0x02, 0x33, 0x7A})},
      {"blank before the colon", " :0300000002337A4E\r\n" + kEnd, HEX_E_NOCOLON, {}},
      {"empty line", "\r\n" + kEnd, HEX_E_NOCOLON, {}},
      {"too short for its header", ":0300000\r\n" + kEnd, HEX_E_LENGTH, {}},
      {"shorter than its count", ":0300000002337A\r\n" + kEnd, HEX_E_LENGTH, {}},
      {"longer than its count", ":0300000002337A4E00\r\n" + kEnd, HEX_E_LENGTH, {}},
      {"longer than any record", longLine + kEnd, HEX_E_LENGTH, {}},
      {"non-hex digit in the header", ":03000G0002337A4E\r\n" + kEnd, HEX_E_CHECKSUM, {}},
      {"non-hex digit in the data", ":03000000023X7A4E\r\n" + kEnd, HEX_E_CHECKSUM, {}},
      {"non-hex checksum", ":0300000002337A4Z\r\n" + kEnd, HEX_E_CHECKSUM, {}},
      {"type 5 skipped", ":0400000500000000F7\r\n:0100000011EE\r\n" + kEnd, S_OK, Bytes({0x11})},
      {"type 3 skipped unread", ":04000003zz\r\n:0100000011EE\r\n" + kEnd, S_OK, Bytes({0x11})},
      {"zero bases change nothing", ":020000020000FC\r\n:020000040000FA\r\n:0100000011EE\r\n" + kEnd, S_OK,
       Bytes({0x11})},
      {"extended record with a bad checksum", ":020000040001FA\r\n" + kEnd, HEX_E_CHECKSUM, {}},
      {"extended record of the wrong count", ":03000004000100F8\r\n" + kEnd, HEX_E_LENGTH, {}},
      {"data past 16 MiB", ":020000040100F9\r\n:0100000011EE\r\n" + kEnd, E_UNEXPECTED, {}},
  };
  // Each case gets a fresh image, so what one load leaves cannot show up in the next case.
  for (const HexCase& c : cases) {
    auto f = NewHex();
    EXPECT_EQ(LoadHexText(f.Get(), c.Text), c.Result) << c.Name;
    EXPECT_EQ(ImageOf(f.Get()), c.Image) << c.Name;
  }
}

TEST(uAvrMemFile, ExtendedAddressesPlaceDataAbove64K) {
  auto f = NewHex();
  // 04: upper address 1 -> 0x10000; 02: segment 0x1000 -> 0x10000 as well.
  const std::string text = ":020000040001F9\r\n:0100020011EC\r\n:020000021000EC\r\n:0100030022DA\r\n" + kEnd;
  ASSERT_EQ(LoadHexText(f.Get(), text), S_OK);
  const std::vector<uint8_t> img = ImageOf(f.Get());
  // 0x10003 + 1 bytes. Everything below 0x10002 is gap, and img[0] checks that it reads as erased
  // flash.
  ASSERT_EQ(img.size(), 0x10004u);
  EXPECT_EQ(img[0], 0xFF);
  EXPECT_EQ(img[0x10002], 0x11);
  EXPECT_EQ(img[0x10003], 0x22);
}

TEST(uAvrMemFile, HexWritingTable) {
  struct Case {
    size_t Size;
    std::string Expected;
  };
  std::vector<uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {0, ":0000000000\r\n" + kEnd},
      {3, ":03000000000102FA\r\n" + kEnd},
      {20, ":10000000000102030405060708090A0B0C0D0E0F78\r\n:0400100010111213A6\r\n" + kEnd},
  };
  for (const Case& c : cases) {
    auto f = NewHex();
    // The first Size bytes of 0..19. 20 bytes become a full 16-byte record and a 4-byte record at
    // 0x0010.
    Fill(f.Get(), std::vector<uint8_t>(twenty.begin(), twenty.begin() + static_cast<long>(c.Size)));
    EXPECT_EQ(SaveHexText(f.Get()), c.Expected) << c.Size;
  }
}

TEST(uAvrMemFile, HexRoundTripAbove64KWritesUpperAddressRecords) {
  auto f = NewHex();
  // 0x20010 bytes cross two 64 KB boundaries, so the writer must emit 04 records with upper
  // addresses 1 and 2.
  std::vector<uint8_t> img(0x20010);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  Fill(f.Get(), img);
  const std::string text = SaveHexText(f.Get());
  EXPECT_NE(text.find(":10FFF000"), std::string::npos);  // 16-bit addresses in each 64 KB
  EXPECT_NE(text.find(":020000040001F9\r\n:10000000"), std::string::npos);
  EXPECT_NE(text.find(":020000040002F8\r\n:10000000"), std::string::npos);
  // The first 04 record in the text is the one for upper address 1, so none is written for the
  // first 64 KB.
  EXPECT_EQ(text.find(":02000004"), text.find(":020000040001F9"));
  auto g = NewHex();
  ASSERT_EQ(LoadHexText(g.Get(), text), S_OK);
  EXPECT_EQ(ImageOf(g.Get()), img);
}

TEST(uAvrMemFile, HexFileLoadReportsTheReading) {
  TTempDir dir;
  auto f = NewHex();
  const std::string bad = dir.Write("bad.hex", ":0300000002337A4E\r\n:0100030011EC\r\n" + kEnd);
  // A file load returns the same codes as a stream load, and the records before the bad one stay
  // in the image.
  EXPECT_EQ(f->LoadFromFile(W(bad).c_str()), HEX_E_CHECKSUM);
  EXPECT_EQ(ImageOf(f.Get()), Bytes({0x02, 0x33, 0x7A}));
  const std::string noLf = dir.Write("nolf.hex", ":0300000002337A4E\r\n:00000001FF");
  EXPECT_EQ(f->LoadFromFile(W(noLf).c_str()), S_OK);
  EXPECT_EQ(ImageOf(f.Get()), Bytes({0x02, 0x33, 0x7A}));
  EXPECT_EQ(f->LoadFromFile(W(dir.File("missing.hex")).c_str()), E_UNEXPECTED);
  EXPECT_EQ(f->LoadFromFile(nullptr), E_UNEXPECTED);
  EXPECT_EQ(f->LoadFromStream(nullptr), E_INVALIDARG);
  EXPECT_EQ(f->SaveToStream(nullptr), E_INVALIDARG);
  // A FIFO must be refused, not waited on.
  const std::string fifo = dir.File("x.hex");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(f->LoadFromFile(W(fifo).c_str()), E_UNEXPECTED);
  // A directory is no regular file either.
  EXPECT_EQ(f->LoadFromFile(W(dir.Path()).c_str()), E_UNEXPECTED);

  Fill(f.Get(), Bytes({1, 2, 3}));
  const std::string out = dir.File("out.hex");
  EXPECT_EQ(f->SaveToFile(W(out).c_str()), S_OK);
  EXPECT_EQ(ReadFileText(out), ":03000000010203F7\r\n" + kEnd);
  // Saving into a directory that does not exist fails with E_UNEXPECTED.
  EXPECT_EQ(f->SaveToFile(W(dir.File("no/such/dir.hex")).c_str()), E_UNEXPECTED);
}

TEST(uAvrMemFile, RawImageFile) {
  TTempDir dir;
  auto f = NewBin();
  // Includes 00 and FF bytes, which must pass unchanged in both directions.
  const std::string raw("\x01\x00\xFF\x7F", 4);
  const std::string in = dir.Write("in.ucm", raw);
  ASSERT_EQ(f->LoadFromFile(W(in).c_str()), S_OK);
  EXPECT_EQ(ImageOf(f.Get()), Bytes({1, 0, 0xFF, 0x7F}));
  const std::string out = dir.File("out.ucm");
  EXPECT_EQ(f->SaveToFile(W(out).c_str()), S_OK);
  EXPECT_EQ(ReadFileText(out), raw);

  TMemoryStream m(std::string("\x05\x06", 2));
  m.Seek(0, TSeekOrigin::soEnd);  // read from its start whatever its position
  EXPECT_EQ(f->LoadFromStream(&m), S_OK);
  EXPECT_EQ(ImageOf(f.Get()), Bytes({5, 6}));
  TMemoryStream o;
  EXPECT_EQ(f->SaveToStream(&o), S_OK);
  EXPECT_EQ(o.Bytes(), std::string("\x05\x06", 2));

  EXPECT_EQ(f->LoadFromFile(W(dir.File("missing.ucm")).c_str()), E_UNEXPECTED);
  // Over the limit: refused, the image stays.
  const std::string big = dir.File("big.ucm");
  {
    // Seeking to kMaxImageSize and writing one byte makes a file one byte over the limit, without
    // writing 16 MiB of data.
    FILE* fp = fopen(big.c_str(), "wb");
    ASSERT_TRUE(fp);
    ASSERT_EQ(fseek(fp, kMaxImageSize, SEEK_SET), 0);
    fputc(0, fp);
    fclose(fp);
  }
  EXPECT_EQ(f->LoadFromFile(W(big).c_str()), E_UNEXPECTED);
  EXPECT_EQ(ImageOf(f.Get()), Bytes({5, 6}));
  EXPECT_EQ(f->LoadFromStream(nullptr), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------
// Against the AVR tool chain: avr-gcc and avr-objcopy make the HEX, srec_cat says what
// bytes it holds and reads back what we write.

namespace {

bool RunOk(const std::string& Cmd) {
  // "ok" is echoed only when Cmd exits with 0. All output of Cmd itself is discarded.
  const std::string out = ShellOutput("(" + Cmd + ") >/dev/null 2>&1 && echo ok");
  return out == "ok";
}

std::vector<uint8_t> FileBytes(const std::string& Path) {
  const std::string s = ReadFileText(Path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Builds Source for Mcu into Dir/a.hex (avr-objcopy) and Dir/a.bin (srec_cat of it).
void BuildHex(const TTempDir& Dir, const std::string& Mcu, const std::string& Source) {
  Dir.Write("a.c", Source);
  // Single quotes keep a temp path with spaces in one shell word.
  const std::string d = "'" + Dir.Path() + "'/";
  ASSERT_TRUE(RunOk("avr-gcc -mmcu=" + Mcu + " -Os -o " + d + "a.elf " + d + "a.c")) << Mcu;
  // With -R .eeprom, EEPROM data stays out of the HEX, which then holds flash only. srec_cat's
  // -binary output is the reference image.
  ASSERT_TRUE(RunOk("avr-objcopy -O ihex -R .eeprom " + d + "a.elf " + d + "a.hex"));
  ASSERT_TRUE(RunOk("srec_cat " + d + "a.hex -intel -o " + d + "a.bin -binary"));
}

// Loads Dir/Name through both ways in and checks it against Expected.
void ExpectLoads(const TTempDir& Dir, const std::string& Name, const std::vector<uint8_t>& Expected) {
  auto f = NewHex();
  // Both ways in, file and stream, must give the same image.
  ASSERT_EQ(f->LoadFromFile(W(Dir.File(Name)).c_str()), S_OK) << Name;
  EXPECT_TRUE(ImageOf(f.Get()) == Expected) << Name;
  auto g = NewHex();
  ASSERT_EQ(LoadHexText(g.Get(), ReadFileText(Dir.File(Name))), S_OK) << Name;
  EXPECT_TRUE(ImageOf(g.Get()) == Expected) << Name;
}

// Our HEX of the image, read by srec_cat, gives the image again.
void ExpectSrecReadsOurs(const TTempDir& Dir, const std::vector<uint8_t>& Image) {
  auto f = NewHex();
  Fill(f.Get(), Image);
  ASSERT_EQ(f->SaveToFile(W(Dir.File("ours.hex")).c_str()), S_OK);
  const std::string d = "'" + Dir.Path() + "'/";
  ASSERT_TRUE(RunOk("srec_cat " + d + "ours.hex -intel -o " + d + "ours.bin -binary"));
  EXPECT_TRUE(FileBytes(Dir.File("ours.bin")) == Image);
}

// A small program with a byte table in flash, well below 64 KB.
const char* kMega8Program = R"(
#include <avr/io.h>
#include <avr/pgmspace.h>
static const char text[] PROGMEM = "A table of bytes in flash, read back by the program.";
volatile unsigned char sink;
int main(void) {
  DDRB = 0xFF;
  for (unsigned i = 0; i < sizeof text; ++i) PORTB = pgm_read_byte(&text[i]);
  for (;;) sink++;
}
)";

// Three arrays of 30,000 bytes put the program past 64 KB.
const char* kMega128Program = R"(
#include <avr/io.h>
#include <avr/pgmspace.h>
#define BIG(name, fill, a, b) __attribute__((used)) const unsigned char name[30000] PROGMEM = \
  {[0 ... 29999] = fill, [1] = a, [29998] = b}
BIG(one, 0x11, 0x12, 0x13);
BIG(two, 0x21, 0x22, 0x23);
BIG(three, 0x31, 0x32, 0x33);
volatile unsigned char sink;
int main(void) {
  for (;;) sink = pgm_read_byte_far(pgm_get_far_address(three) + sink);
}
)";

}  // namespace

TEST(uAvrMemFile, ToolChainHexOfAnATmega8) {
  TTempDir dir;
  // BuildHex asserts inside a helper, so ASSERT_NO_FATAL_FAILURE is needed to end the test when a
  // build step fails.
  ASSERT_NO_FATAL_FAILURE(BuildHex(dir, "atmega8", kMega8Program));
  const std::vector<uint8_t> bin = FileBytes(dir.File("a.bin"));
  // A floor against an empty or failed build.
  ASSERT_GT(bin.size(), 100u);
  ExpectLoads(dir, "a.hex", bin);

  // srec_cat's rewrite: 7-byte records, 32-bit addresses (type 04), and a gap.
  const std::string d = "'" + dir.Path() + "'/";
  ASSERT_TRUE(RunOk("srec_cat " + d + "a.hex -intel -exclude 0x20 0x40 -o " + d +
                  "b.hex -intel -Output_Block_Size=7 -address-length=4"));
  const std::string rewritten = ReadFileText(dir.File("b.hex"));
  ASSERT_NE(rewritten.find(":02000004"), std::string::npos);
  std::vector<uint8_t> gapped = bin;
  for (size_t i = 0x20; i < 0x40; ++i) gapped[i] = 0xFF;
  ExpectLoads(dir, "b.hex", gapped);

  ExpectSrecReadsOurs(dir, bin);
}

TEST(uAvrMemFile, ToolChainHexOfAnATmega128Above64K) {
  TTempDir dir;
  ASSERT_NO_FATAL_FAILURE(BuildHex(dir, "atmega128", kMega128Program));
  const std::vector<uint8_t> bin = FileBytes(dir.File("a.bin"));
  ASSERT_GT(bin.size(), 90000u);
  const std::string hex = ReadFileText(dir.File("a.hex"));
  // This image makes avr-objcopy use 02 segment records, so real tool output exercises the segment
  // path.
  ASSERT_NE(hex.find(":02000002"), std::string::npos) << "avr-objcopy wrote no segment record";
  ExpectLoads(dir, "a.hex", bin);

  // An array lies above 64 KB: a wrap onto low flash would have lost it.
  size_t above = 0;
  // The three arrays hold 3 x 29,998 fill bytes = 89,994. At most 65,536 of them fit below 64 KB,
  // so at least 24,458 lie above it. Code bytes that happen to match only raise the count.
  for (size_t i = 65536; i < bin.size(); ++i) above += bin[i] == 0x11 || bin[i] == 0x21 || bin[i] == 0x31;
  EXPECT_GT(above, 20000u);

  ExpectSrecReadsOurs(dir, bin);
}

TEST(uAvrMemFile, DamagedHexNeverBreaksTheReader) {
  // Every byte of a valid file changed, cut off or doubled, one at a time: the reader
  // gives a result and an image within its limit, never more.
  const std::string good = ":020000040001F9\r\n:0300300002337A1E\r\n:020000021000EC\r\n:0100030022DA\r\n" + kEnd;
  // A NUL inside the text, line ends, a stray colon, hex and non-hex letters, and a byte above
  // 127.
  const char replacements[] = {'\0', '\n', '\r', ':', 'F', '0', 'g', '\xFF'};
  int loaded = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // A cut at i, and the text with character i doubled, alongside the eight single-character
    // replacements: ten variants per position.
    std::vector<std::string> variants = {good.substr(0, i), good.substr(0, i) + good.substr(i, 1) + good.substr(i)};
    for (char r : replacements) {
      std::string v = good;
      v[i] = r;
      variants.push_back(v);
    }
    for (const std::string& v : variants) {
      auto f = NewHex();
      const HRESULT hr = LoadHexText(f.Get(), v);
      EXPECT_TRUE(hr == S_OK || hr == E_UNEXPECTED || hr == HEX_E_NOCOLON || hr == HEX_E_LENGTH ||
                  hr == HEX_E_CHECKSUM)
          << hr;
      int32_t size = -1;
      ComPtr<IuCMemStream>::QueryFrom(f.Get())->GetSize(&size);
      EXPECT_LE(size, kMaxImageSize);
      loaded += hr == S_OK;
    }
  }
  // Replacing a character with an equal one, such as '0' over a '0', leaves the file valid, so
  // some loads must succeed.
  EXPECT_GT(loaded, 0);
}
