/*
 * Tests of the AVR programmer against a simulated chip wired to a simulated bus. Each test builds
 * a fresh rig from the chip's facts and a database record. It drives the programmer's public
 * calls, then checks the simulator's counters, its recorded frames, the flash bytes, its timing
 * violations and the events that reach a logging sink. Most tests take the ATmega8 record. Other
 * chips come in where the case needs them: one without echo, one whose erase needs extra steps,
 * chips with longer delays and chips with more than 128 KB of flash.
 */
#include "uAVR_at90.h"

#include <gtest/gtest.h>

#include "isp_testutil.h"

using namespace isp_test;

namespace {

// The simulator's facts for the ATmega8; FlashBytes and PageBytes below come from here.
TAvrChip Mega8() { return AvrChipFacts("atmega8", "ATmega8"); }

// A rig whose programmer holds a database of the single ATmega8 record, so Identify finds the
// simulated chip.
struct Mega8Rig : TRig {
  Mega8Rig() : TRig(Mega8(), RecordFor(Mega8(), actATmega8)) {}
};

// The first n bytes of the simulated flash, for comparing with the image just written.
std::vector<uint8_t> FlashHead(const TSimAvr& avr, size_t n) { return {avr.Flash.begin(), avr.Flash.begin() + n}; }

// The result of EnterProgMode is not checked, so tests that give the chip no way into step see
// WriteFlash's own failure instead.
int WriteImage(TRig& rig, const std::vector<uint8_t>& bytes, int32_t& fail) {
  rig.prog->EnterProgMode();
  auto image = ImageOf(bytes);
  return rig.prog->WriteFlash(image.Get(), fail);
}

}  // namespace

// Skews 0 to 31 each get the chip in step after exactly that many shifted tries. A skew of 32 is
// beyond the search, so EnterProgMode gives 1 and the chip stays out of step.
TEST(AvrProgrammer, InStepAfterAsManyExtraClocksAsTheChipIsSkewed) {
  for (int skew : {0, 1, 2, 7, 31}) {
    Mega8Rig rig;
    rig.avr.Skew = skew;
    EXPECT_EQ(rig.prog->EnterProgMode(), 0) << skew;
    EXPECT_TRUE(rig.avr.Enabled()) << skew;
    // One reset from the programming-mode entry, then a short one per shifted try.
    EXPECT_EQ(rig.avr.ResetRises, 1 + skew) << skew;
    EXPECT_TRUE(rig.avr.Violations.empty());
  }
  Mega8Rig rig;
  rig.avr.Skew = 32;
  EXPECT_EQ(rig.prog->EnterProgMode(), 1);
}

// The AT90S1200 never echoes, so the result is 1, yet the chip is enabled. The test then checks
// that the search sent nothing that writes EEPROM, erases, or writes fuses, locks or pages, and
// that the signature and Identify still work.
TEST(AvrProgrammer, AChipThatNeverEchoesIsLeftInStepAndItsEepromUntouched) {
  TAvrChip chip = AvrChipFacts("at90s1200", "AT90S1200");
  ASSERT_FALSE(chip.Echoes);
  TRig rig(chip, RecordFor(chip, actAT90S1200));
  std::vector<uint8_t> eeprom = Pattern(rig.avr.Eeprom.size());
  rig.avr.Eeprom = eeprom;
  EXPECT_EQ(rig.prog->EnterProgMode(), 1);
  EXPECT_EQ(rig.avr.EepromWrites, 0);
  EXPECT_EQ(rig.avr.Eeprom, eeprom);
  EXPECT_EQ(rig.avr.Erases + rig.avr.FuseWrites + rig.avr.LockWrites + rig.avr.PageWrites, 0);
  EXPECT_TRUE(rig.avr.Enabled());
  TAvrSignature sig{};
  EXPECT_EQ(rig.prog->ReadSignature(sig), 0);
  EXPECT_EQ(sig[0], 0x1E);
  EXPECT_EQ(sig[1], 0x90);
  EXPECT_EQ(sig[2], 0x01);
  EXPECT_TRUE(rig.prog->Identify(false));
}

// The cancel check is asked between tries. It turns true after the fifth reset, so exactly 5
// resets happen and the result is E_ABORT.
TEST(AvrProgrammer, ACancelEndsTheSearchForAChipAtItsNextTry) {
  Mega8Rig rig;
  rig.avr.NoChip = true;
  rig.prog->SetCancelCheck([&] { return rig.avr.ResetRises >= 5; });
  EXPECT_EQ(rig.prog->EnterProgMode(), E_ABORT);
  EXPECT_EQ(rig.avr.ResetRises, 5);
}

// With no chip every byte reads $FF, so no record matches. Lock reading and flash writing both
// stop with AVR_E_IDENTIFY, and WriteFlash sets FailAddr to -1 even on this early failure.
TEST(AvrProgrammer, NoChipReadsFFAndIsNotIdentified) {
  Mega8Rig rig;
  rig.avr.NoChip = true;
  EXPECT_EQ(rig.prog->EnterProgMode(), 1);
  TAvrSignature sig{};
  EXPECT_EQ(rig.prog->ReadSignature(sig), 0);
  EXPECT_EQ(sig, (TAvrSignature{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(rig.prog->Identify(false));
  uint8_t locks;
  EXPECT_EQ(rig.prog->ReadLockBits(locks), AVR_E_IDENTIFY);
  int32_t fail = 0;
  auto image = ImageOf({1, 2});
  EXPECT_EQ(rig.prog->WriteFlash(image.Get(), fail), AVR_E_IDENTIFY);
  EXPECT_EQ(fail, -1);
}

// The same chip bits are decoded through records of different CPU types. The type picks which bits
// are kept and how many fuse bytes are joined: low in bits 0-7, high in 8-15, extended in 16-23. A
// type with 128 added decodes like its base type, while type 60, outside the enumeration, gives 1
// just as actATtiny10 and actAT90S0000 do.
TEST(AvrProgrammer, LockAndFuseDecodingByGroup) {
  struct Case {
    uint8_t type;
    int lockResult, fuseResult;
    uint8_t locks;
    uint32_t fuses;
  };
  // Chip: lock byte $3A, fuses low $E1, high $D9, ext $F9; so inverted: $C5, $1E, $26, $06.
  const Case cases[] = {
      {actAT90S2313, 0, 0, 0x00, 0},
      {actAT90S8535, 0, 0, 0x06, 0x21 & 0xC5},  // b = $3A: bit 7 is 0 (lock bit 1), bit 6 is 0 (bit 2)
      {actATtiny22, 0, 0, 0x06, 0x20 & 0xC5},
      {actATmega103, 0, 0, 0x04, 0x1E},
      {actATtiny13, 0, 0, 0x01, 0x1E + 0x26 * 256},
      {actATmega8, 0, 0, 0x05, 0x1E + 0x26 * 256},
      {actATmega168, 0, 0, 0x05, 0x1E + 0x26 * 256 + 0x06 * 65536},
      {actATmega128, 0, 0, 0x05, 0x1E + 0x26 * 256 + 0x06 * 65536},
      {actATmega161, 0, 0, 0x05, 0x1E},
      {actATtiny10, 1, 1, 0, 0},
      {actAT90S0000, 1, 1, 0, 0},
      {static_cast<uint8_t>(actATmega8 + 128), 0, 0, 0x05, 0x1E + 0x26 * 256},
      {60, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Mega8Rig rig;
    rig.prog->UseDatabase(DatabaseOf({RecordFor(Mega8(), c.type)}));
    rig.avr.Lock = 0x3A;
    rig.avr.Fuses[0] = 0xE1;
    rig.avr.Fuses[1] = 0xD9;
    rig.avr.Fuses[2] = 0xF9;
    ASSERT_EQ(rig.prog->EnterProgMode(), 0);
    uint8_t locks = 0xEE;
    uint32_t fuses = 0xEEEE;
    EXPECT_EQ(rig.prog->ReadLockBits(locks), c.lockResult) << int(c.type);
    EXPECT_EQ(rig.prog->ReadFuseBits(fuses), c.fuseResult) << int(c.type);
    if (c.lockResult == 0) {
      EXPECT_EQ(locks, c.locks) << int(c.type);
    }
    if (c.fuseResult == 0) {
      EXPECT_EQ(fuses, c.fuses) << int(c.type);
    }
    // Reading locks or fuses never writes them.
    EXPECT_EQ(rig.avr.FuseWrites + rig.avr.LockWrites, 0);
  }
}

// Image sizes against the ATmega8's flash and 64-byte pages. An empty image still erases once and
// writes no page. 2 bytes fill one page; 100 and 101 bytes (50 and 51 words) fill two. One byte
// over the flash size gives AVR_E_TOOBIG before any erase. FailAddr is -1 in every case.
TEST(AvrProgrammer, WriteFlashBySize) {
  struct Case {
    size_t size;
    int result;
    int pageWrites;
    int erases;
    int32_t fail;
  };
  const size_t flash = Mega8().FlashBytes;
  const Case cases[] = {
      {0, 0, 0, 1, -1},           {2, 0, 1, 1, -1},
      {100, 0, 2, 1, -1},         {101, 0, 2, 1, -1},
      {flash, 0, int(flash / 64), 1, -1}, {flash + 1, AVR_E_TOOBIG, 0, 0, -1},
  };
  for (const Case& c : cases) {
    Mega8Rig rig;
    std::vector<uint8_t> bytes = Pattern(c.size);
    int32_t fail = 0;
    EXPECT_EQ(WriteImage(rig, bytes, fail), c.result) << c.size;
    EXPECT_EQ(fail, c.fail) << c.size;
    EXPECT_EQ(rig.avr.PageWrites, c.pageWrites) << c.size;
    EXPECT_EQ(rig.avr.Erases, c.erases) << c.size;
    EXPECT_TRUE(rig.avr.Violations.empty()) << c.size << " " << rig.avr.Violations.front();
    EXPECT_EQ(rig.avr.FuseWrites + rig.avr.LockWrites, 0);
    if (c.result != 0) continue;
    EXPECT_EQ(FlashHead(rig.avr, c.size), bytes) << c.size;
    // Flash past the image must still read erased.
    for (size_t i = c.size; i < flash; ++i) ASSERT_EQ(rig.avr.Flash[i], 0xFF) << c.size << " at " << i;
    auto image = ImageOf(bytes);
    EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), 0) << c.size;
  }
}

// 100 bytes are 50 words of 32-word pages. The full first page is written with the address of its
// last word, 31, and the partial second page with address 50.
TEST(AvrProgrammer, HundredBytesWritePagesAfterWord31AndAtWord50) {
  Mega8Rig rig;
  int32_t fail;
  ASSERT_EQ(WriteImage(rig, Pattern(100), fail), 0);
  std::vector<int> pages;
  for (const auto& f : rig.avr.Frames)
    if (f[0] == 0x4C) pages.push_back(f[1] * 256 + f[2]);
  EXPECT_EQ(pages, (std::vector<int>{31, 50}));
}

// Only an EraseBeforeFlash of exactly 1 erases; 0 and -1 (no option in the record) skip the erase.
TEST(AvrProgrammer, EraseOption) {
  for (int option : {1, 0, -1}) {
    TAvrSigType r = RecordFor(Mega8(), actATmega8);
    r.EraseBeforeFlash = option;
    TRig rig(Mega8(), r);
    int32_t fail;
    EXPECT_EQ(WriteImage(rig, Pattern(64), fail), 0);
    EXPECT_EQ(rig.avr.Erases, option == 1 ? 1 : 0) << option;
  }
}

// A flash size or page size that is missing, zero or negative stops WriteFlash with AVR_E_NOSIZES
// before it erases or writes anything, with FailAddr -1.
TEST(AvrProgrammer, SizesThatAreNotThereGive36897) {
  for (auto [flash, page] : {std::pair{-1, 64}, {8192, -1}, {8192, 0}, {0, 64}, {-5, 64}}) {
    TAvrSigType r = RecordFor(Mega8(), actATmega8);
    r.FlashSize = flash;
    r.FlashPageSize = page;
    TRig rig(Mega8(), r);
    int32_t fail = 7;
    EXPECT_EQ(WriteImage(rig, Pattern(64), fail), AVR_E_NOSIZES) << flash << "/" << page;
    EXPECT_EQ(fail, -1);
    EXPECT_EQ(rig.avr.Erases + rig.avr.PageWrites, 0);
    auto image = ImageOf(Pattern(64));
    // Nothing was written, so a chip with a flash size compares unequal.
    EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), flash > 0 ? AVR_E_NOTEQUAL : AVR_E_NOSIZES);
  }
}

// On the ATtiny12 ChipErase sends one frame, loads and writes a single word, then sends the same
// frame again, so the simulator counts two erases. The filter keeps only these four frames out of
// everything ChipErase sent.
TEST(AvrProgrammer, Attiny12EraseWritesAWordBetweenTwoErases) {
  TAvrChip chip = AvrChipFacts("attiny12", "ATtiny12");
  TRig rig(chip, RecordFor(chip, actATtiny12));
  ASSERT_EQ(rig.prog->EnterProgMode(), 0);
  rig.avr.Frames.clear();
  EXPECT_EQ(rig.prog->ChipErase(), 0);
  std::vector<std::array<uint8_t, 4>> cmds;
  for (const auto& f : rig.avr.Frames)
    if ((f[0] != 0xAC || f[1] != 0x53) && f[0] != 0x30) cmds.push_back(f);
  EXPECT_EQ(cmds, (std::vector<std::array<uint8_t, 4>>{
                      {0xAC, 0x80, 0, 0}, {0x40, 0, 0, 0xFF}, {0x48, 0, 0, 0x00}, {0xAC, 0x80, 0, 0}}));
  EXPECT_EQ(rig.avr.Erases, 2);
  EXPECT_EQ(rig.avr.Flash[1], 0xFF);  // the second erase cleared the word again
  EXPECT_TRUE(rig.avr.Violations.empty());
}

// The image clears bit 0 of byte 2k, which the simulated chip does not store as given. The write
// still succeeds, but verify reports AVR_E_NOTEQUAL with the byte address 2k of the first
// differing word, for k = 0, 5 and 77.
TEST(AvrProgrammer, VerifyTellsTheFirstWordThatDiffers) {
  for (uint32_t k : {0u, 5u, 77u}) {
    Mega8Rig rig;
    std::vector<uint8_t> bytes = Pattern(200);
    bytes[2 * k] &= 0xFE;
    rig.avr.StuckAddr = 2 * k;
    rig.avr.StuckMask = 0x01;
    int32_t fail;
    ASSERT_EQ(WriteImage(rig, bytes, fail), 0);
    auto image = ImageOf(bytes);
    EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), AVR_E_NOTEQUAL);
    EXPECT_EQ(fail, int32_t(2 * k));
  }
}

// A 65-byte image ends in half a word. Byte 64 is written and compared, while byte 65 stays
// erased. Flipping bit 4 of byte 64 makes verify fail at 64.
TEST(AvrProgrammer, OddImageLastByteIsWrittenAndCompared) {
  Mega8Rig rig;
  std::vector<uint8_t> bytes = Pattern(65);
  int32_t fail;
  ASSERT_EQ(WriteImage(rig, bytes, fail), 0);
  EXPECT_EQ(rig.avr.Flash[64], bytes[64]);
  EXPECT_EQ(rig.avr.Flash[65], 0xFF);
  auto image = ImageOf(bytes);
  EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), 0);
  rig.avr.Flash[64] ^= 0x10;
  image = ImageOf(bytes);
  EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), AVR_E_NOTEQUAL);
  EXPECT_EQ(fail, 64);
}

TEST(AvrProgrammer, WaitsAsLongAsTheChipNeedsForPagesAndErase) {
  // ATmega163 pages take 16 ms, ATmega644 erases 55 ms: more than 10 and 30.
  for (auto [mcu, desc, type] : {std::tuple{"atmega163", "ATmega163", actATmega163},
                                 std::tuple{"atmega644", "ATmega644", actATmega644}}) {
    TAvrChip chip = AvrChipFacts(mcu, desc);
    {
      TRig rig(chip, RecordFor(chip, type));
      int32_t fail;
      ASSERT_EQ(WriteImage(rig, Pattern(3 * chip.PageBytes), fail), 0);
      EXPECT_TRUE(rig.avr.Violations.empty()) << mcu << ": " << rig.avr.Violations.front();
    }
    {
      // Without the entry's times the chip is still busy when the next command comes.
      TAvrSigType r = RecordFor(chip, type);
      // With both record delays at -1 the programmer falls back to its defaults of 10 and 30 ms,
      // which are shorter than these chips need.
      r.WriteDelay = r.EraseDelay = -1;
      TRig rig(chip, r);
      int32_t fail;
      WriteImage(rig, Pattern(3 * chip.PageBytes), fail);
      EXPECT_FALSE(rig.avr.Violations.empty()) << mcu;
    }
  }
}

// The ATmega2560's flash is larger than 128 KB, so writing loads the extended address byte twice:
// value 0 before the first page, then again on crossing 128 KB. Verify loads it twice more, since
// it walks the same addresses again.
TEST(AvrProgrammer, OverOneHundredTwentyEightKilobytesLoadsTheExtendedAddress) {
  TAvrChip chip = AvrChipFacts("atmega2560", "ATmega2560");
  TRig rig(chip, RecordFor(chip, actATmega2560));
  std::vector<uint8_t> bytes = Pattern(128 * 1024 + 3 * chip.PageBytes + 10);
  int32_t fail;
  ASSERT_EQ(WriteImage(rig, bytes, fail), 0);
  EXPECT_EQ(FlashHead(rig.avr, bytes.size()), bytes);
  const int loadsAfterWrite = rig.avr.ExtAddrLoads;
  EXPECT_EQ(loadsAfterWrite, 2);  // 0 before the first page, 1 at the crossing
  auto image = ImageOf(bytes);
  EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), 0);
  EXPECT_EQ(rig.avr.ExtAddrLoads, loadsAfterWrite + 2);
  // A chip of 128 KB needs no third address byte.
  TAvrChip m128 = AvrChipFacts("atmega128", "ATmega128");
  TRig small(m128, RecordFor(m128, actATmega128));
  ASSERT_EQ(WriteImage(small, Pattern(1000), fail), 0);
  EXPECT_EQ(small.avr.ExtAddrLoads, 0);
}

// SetEvents rejects a null sink with E_INVALIDARG. A 128-byte write logs three lines in colour
// 32768: erase, write, and a rate line ending " byte/sec". It pumps four times (erase, write, one
// per 64-byte page) and ends its progress at "P 0".
TEST(AvrProgrammer, ReportsOfWriteAndVerify) {
  Mega8Rig rig;
  ComPtr<TAvrEventLog> log(new TAvrEventLog);
  EXPECT_EQ(rig.prog->SetEvents(nullptr, true), E_INVALIDARG);
  ASSERT_EQ(rig.prog->SetEvents(log.Get(), true), 0);
  int32_t fail;
  ASSERT_EQ(WriteImage(rig, Pattern(128), fail), 0);
  std::vector<std::string> logs;
  for (const auto& e : log->Events)
    if (e[0] == 'L') logs.push_back(e);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "L 32768 Erasing flash...\r\n");
  EXPECT_EQ(logs[1], "L 32768 Writing flash...\r\n");
  EXPECT_EQ(logs[2].substr(0, 8), "L 32768 ");
  EXPECT_NE(logs[2].find(" byte/sec\r\n"), std::string::npos);
  EXPECT_EQ(log->Events.back(), "P 0");
  EXPECT_EQ(log->Pumps, 4);  // erase, write, two pages
  std::vector<std::string> progress;
  for (const auto& e : log->Events)
    if (e[0] == 'P') progress.push_back(e);
  EXPECT_EQ(progress, (std::vector<std::string>{"P 0", "P 48", "P 98", "P 0"}));

  log->Events.clear();
  log->Pumps = 0;
  auto image = ImageOf(Pattern(128));
  ASSERT_EQ(rig.prog->VerifyFlash(image.Get(), fail), 0);
  EXPECT_EQ(log->Events.front(), "L 32768 Verifying flash...\r\n");
  EXPECT_EQ(log->Pumps, 1 + 8);  // one before, one per 16 bytes
  // After disconnecting, a verify sends no events at all.
  EXPECT_EQ(rig.prog->SetEvents(log.Get(), false), 0);
  log->Events.clear();
  rig.prog->VerifyFlash(image.Get(), fail);
  EXPECT_TRUE(log->Events.empty());
}

// Pumps come at the erase, at the start of writing and after each page, so the third pump is the
// first page's and the write stops with one page written. Progress is still reset to "P 0" on the
// way out.
TEST(AvrProgrammer, CancelStopsAtTheNextPump) {
  Mega8Rig rig;
  ComPtr<TAvrEventLog> log(new TAvrEventLog);
  rig.prog->SetEvents(log.Get(), true);
  int pumps = 0;
  log->OnPump = [&] { ++pumps; };
  rig.prog->SetCancelCheck([&] { return pumps >= 3; });
  int32_t fail;
  EXPECT_EQ(WriteImage(rig, Pattern(640), fail), E_ABORT);
  EXPECT_EQ(rig.avr.PageWrites, 1);
  EXPECT_EQ(log->Events.back(), "P 0");
  pumps = 0;
  auto image = ImageOf(Pattern(640));
  EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), E_ABORT);
}

// In the first case the adapter is pulled during the pump after the second page. The third page
// (words 64-95) then fails, and FailAddr is the byte address of its last word: 2 × 95 = 190. In
// the second case the adapter is pulled before verify, so the very first read fails at address 0.
TEST(AvrProgrammer, APulledAdapterFailsWriteAndVerify) {
  {
    Mega8Rig rig;
    ComPtr<TAvrEventLog> log(new TAvrEventLog);
    rig.prog->SetEvents(log.Get(), true);
    log->OnPump = [&] {
      if (rig.avr.PageWrites == 2) rig.port->Pulled = true;
    };
    int32_t fail;
    EXPECT_EQ(WriteImage(rig, Pattern(640), fail), AVR_E_FLASHWRITE);
    EXPECT_EQ(fail, 2 * (3 * 32 - 1));
  }
  {
    Mega8Rig rig;
    int32_t fail;
    ASSERT_EQ(WriteImage(rig, Pattern(640), fail), 0);
    rig.port->Pulled = true;
    auto image = ImageOf(Pattern(640));
    EXPECT_EQ(rig.prog->VerifyFlash(image.Get(), fail), AVR_E_FLASHREAD);
    EXPECT_EQ(fail, 0);
  }
}

// WritePage sends the page write once, then polls until the word at the given address reads as
// Expected, leaving the bus speed as it was. A value that never appears ends with AVR_E_FLASHWRITE
// after 51 polling frames and still only one page write.
TEST(AvrProgrammer, WritePagePollsForTheExpectedWordWithoutResending) {
  Mega8Rig rig;
  ASSERT_EQ(rig.prog->EnterProgMode(), 0);
  ASSERT_TRUE(rig.prog->Identify(false));
  for (uint32_t w = 0; w < 32; ++w) rig.prog->LoadPageWord(w, static_cast<uint16_t>(0x1200 + w));
  uint16_t expected = 0x1200 + 31;
  EXPECT_EQ(rig.prog->WritePage(31, &expected), 0);
  EXPECT_EQ(rig.avr.CountFrames(0x4C), 1);
  EXPECT_TRUE(rig.avr.Violations.empty());
  EXPECT_EQ(rig.bus->FSpeed, sdNormal);

  uint16_t never = 0x4242;
  rig.avr.Frames.clear();
  rig.bus->FSpeed = sdFastest;
  EXPECT_EQ(rig.prog->WritePage(31, &never), AVR_E_FLASHWRITE);
  EXPECT_EQ(rig.avr.CountFrames(0x4C), 1);
  EXPECT_EQ(rig.avr.CountFrames(0x28), 51);
  EXPECT_EQ(rig.bus->FSpeed, sdFastest);
}

// ErrorText gives 1 and an empty text for AVR_E_NOBUS. It covers the database load's codes too,
// such as AVR_E_SIGNATURES. A programmer built on a null bus fails each call with AVR_E_NOBUS.
TEST(AvrProgrammer, ErrorTexts) {
  std::string t;
  EXPECT_EQ(TmCAtgeneric::ErrorText(36880, t), 1);
  EXPECT_EQ(t, "");
  EXPECT_EQ(TmCAtgeneric::ErrorText(36881, t), 0);
  EXPECT_EQ(t, "Could not identify µC!");
  EXPECT_EQ(TmCAtgeneric::ErrorText(36915, t), 0);
  EXPECT_EQ(t, "The \"Signatures\" hive contains invalid data!");
  TmCAtgeneric none(nullptr);
  uint8_t b;
  EXPECT_EQ(none.EnterProgMode(), 36880);
  EXPECT_EQ(none.ReadLockBits(b), 36880);
}
