/*
 * Drives an AVR microcontroller over an SPI bus in serial programming mode. It enters and leaves
 * programming mode, reads the signature to look the chip up in a CPU database, and erases, writes
 * and verifies flash. It also reads the lock and fuse bits. Most public operations check FBus,
 * then call Identify, which caches the database entry in FCpu until forced or until
 * LoadSignatureDB clears it. FExtAddr caches the last extended-address byte sent and is set to -1
 * wherever the chip may have been reset, so the next flash access sends that byte again. Long
 * loops report through the optional event sink from SetEvents and call Pump, which also reports a
 * cancel.
 */
#include "uAVR_at90.h"

#include <algorithm>
#include <filesystem>

#include "DynLib.h"
#include "WideString.h"
#include "uKLTString.h"

// Rows are indexed by TIspInstruction; Send and Query send the first two bytes of a row and supply
// the rest themselves, and the flash and page routines send only the first byte followed by
// address bytes.
const uint8_t IspInstructionTable[19][4] = {
    {0xAC, 0x53, 0, 0}, {0xAC, 0x80, 0, 0}, {0x28, 0x00, 0, 0}, {0x20, 0x00, 0, 0}, {0x48, 0x00, 0, 0},
    {0x40, 0x00, 0, 0}, {0x4C, 0x00, 0, 0}, {0xA0, 0x00, 0, 0}, {0xC0, 0x00, 0, 0}, {0x58, 0x00, 0, 0},
    {0xAC, 0xE0, 0, 0}, {0x30, 0x00, 0, 0}, {0xAC, 0xA0, 0, 0}, {0xAC, 0xA8, 0, 0}, {0xAC, 0xA4, 0, 0},
    {0x50, 0x00, 0, 0}, {0x58, 0x08, 0, 0}, {0x50, 0x08, 0, 0}, {0x38, 0x00, 0, 0},
};

namespace {

// Chips whose word address needs a third byte (more than 64 K words).
constexpr int32_t kExtendedFlashBytes = 128 * 1024;

// The CPU type groups of the lock and fuse decoding.
enum class TLockGroup { None, Bits12, Not06, Not03, Not3F, Fail };
enum class TFuseGroup { None, Old20, Old21, Low, LowHigh, LowHighExt, Fail };

// Listed types are matched first; other types within the actATmega8..actATmega64 or
// actATmega48..actATmega2561 ranges of the enum count as Not3F, and anything else is Fail.
TLockGroup LockGroupOf(int t) {
  switch (t) {
    case actAT90S1200: case actAT90S2313: case actAT90S4414: case actAT90S8515: return TLockGroup::None;
    case actAT90S2323: case actAT90S2343: case actAT90S4434: case actAT90S8535: case actATtiny22:
      return TLockGroup::Bits12;
    case actATmega603: case actATmega103: case actAT90S2333: case actAT90S4433: case actATtiny12:
    case actATtiny15:
      return TLockGroup::Not06;
    case actATtiny13: case actATtiny26: case actATtiny2313: case actATtiny25: case actATtiny45:
    case actATtiny85: case actATtiny261: case actATtiny461: case actATtiny861:
      return TLockGroup::Not03;
    default: break;
  }
  if ((t >= actATmega8 && t <= actATmega64) || (t >= actATmega48 && t <= actATmega2561)) return TLockGroup::Not3F;
  return TLockGroup::Fail;
}

// The explicit cases are checked before the range, so a listed type keeps its group even when it
// also lies in actATmega48..actATmega2561.
TFuseGroup FuseGroupOf(int t) {
  switch (t) {
    case actATtiny22: return TFuseGroup::Old20;
    case actAT90S2323: case actAT90S2343: case actAT90S4434: case actAT90S8535: return TFuseGroup::Old21;
    case actATmega603: case actATmega103: case actAT90S2333: case actAT90S4433: case actATmega161:
    case actATtiny12: case actATtiny15:
      return TFuseGroup::Low;
    case actATmega8: case actATmega8515: case actATmega8535: case actATmega163: case actATmega16:
    case actATmega323: case actATmega32: case actATtiny13: case actATtiny26:
      return TFuseGroup::LowHigh;
    case actATmega162: case actATmega169: case actATmega128: case actATmega64: case actATtiny2313:
    case actATtiny25: case actATtiny45: case actATtiny85: case actATtiny261: case actATtiny461:
    case actATtiny861:
      return TFuseGroup::LowHighExt;
    case actAT90S1200: case actAT90S2313: case actAT90S4414: case actAT90S8515: return TFuseGroup::None;
    default: break;
  }
  if (t >= actATmega48 && t <= actATmega2561) return TFuseGroup::LowHighExt;
  return TFuseGroup::Fail;
}

// Makes a bit that reads 0 report as 1; for example, a raw 0xFC becomes 0x03.
uint8_t Inverted(int b) { return static_cast<uint8_t>(~b & 0xFF); }

}  // namespace

TmCAtgeneric::TmCAtgeneric(TSpiBusBase* Bus, IClock& Clock) : FBus(Bus), FClock(Clock) {}

TmCAtgeneric::~TmCAtgeneric() = default;

// Any earlier sink is dropped first, so Connect=false just disconnects; a sink without
// IID_IAvrEvent leaves none connected and still gives S_OK.
HRESULT TmCAtgeneric::SetEvents(IUnknown* Sink, bool Connect) {
  if (!Sink) return E_INVALIDARG;
  FEvents.Reset();
  if (Connect) {
    if (Sink->QueryInterface(IID_IAvrEvent, FEvents.PutVoid()) != S_OK) FEvents.Reset();
  }
  return S_OK;
}

std::string TmCAtgeneric::SignatureDBPath() {
  // Beside the module that holds the programmer; a bare name when none is found.
  const std::filesystem::path lib = ModuleFileOf(reinterpret_cast<const void*>(&Inverted));
  return (lib.parent_path() / "CpuSignatures.xml").string();
}

int TmCAtgeneric::LoadSignatureDB(std::string& ErrText) { return LoadSignatureDB(SignatureDBPath(), ErrText); }

int TmCAtgeneric::LoadSignatureDB(const std::string& FileName, std::string& ErrText) {
  // Clearing FCpu makes the next Identify look the chip up in the new database.
  FCpu = nullptr;
  ErrText.clear();
  return LoadCpuDatabase(FileName, ErrText, FDb);
}

int32_t TmCAtgeneric::WriteDelay() const {
  // The larger of the configured delay and the identified CPU's own, so neither can shorten the
  // wait; with no CPU only the configured value counts.
  return std::max(FWriteDelay, FCpu ? FCpu->WriteDelay : 0);
}

int32_t TmCAtgeneric::EraseDelay() const {
  return std::max(FEraseDelay, FCpu ? FCpu->EraseDelay : 0);
}

void TmCAtgeneric::Send(TIspInstruction Op, uint8_t B3, uint8_t B4) {
  // Four bytes: two from the table row, then B3 and B4.
  FBus->WriteByte(IspInstructionTable[Op][0]);
  FBus->WriteByte(IspInstructionTable[Op][1]);
  FBus->WriteByte(B3);
  FBus->WriteByte(B4);
}

uint8_t TmCAtgeneric::Query(TIspInstruction Op, uint8_t B3) {
  FBus->WriteByte(IspInstructionTable[Op][0]);
  FBus->WriteByte(IspInstructionTable[Op][1]);
  FBus->WriteByte(B3);
  // The fourth byte is clocked in as the reply.
  return static_cast<uint8_t>(FBus->ReadByte());
}

// ---- programming mode

void TmCAtgeneric::ShortResetPulse() {
  // SCK is held low across the RESET pulse, and the 20 ms wait gives the chip time before the next
  // enable try; a reset loses the extended address, hence FExtAddr = -1.
  FBus->SetSCK(0);
  FBus->SetRESET(0);
  FBus->Waiter().WaitMs(1);
  FBus->SetRESET(1);
  FBus->Waiter().WaitMs(20);
  FExtAddr = -1;
}

bool TmCAtgeneric::ProgEnableTry(int ExtraClocks) {
  // ExtraClocks extra clocks shift the framing by that many bits; a chip that is in step echoes
  // the second byte back while the third byte is shifted.
  for (int i = 0; i < ExtraClocks; ++i) FBus->ClockIn();
  FBus->WriteByte(0xAC);
  FBus->WriteByte(0x53);
  int echo = FBus->ReadByte();
  FBus->WriteByte(0x00);
  return echo == 0x53;
}

int TmCAtgeneric::EnterProgMode() {
  if (!FBus) return AVR_E_NOBUS;
  // Each shifted try starts from a fresh reset, so that a chip which is in programming
  // mode without echoing never sees the shifted bits as instructions of their own.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Up to 4 rounds of 32 tries: t=0 goes straight after ProgMode(true), and t=1..31 follow a
    // reset pulse with t leading clocks.
    FBus->ProgMode(true);
    FExtAddr = -1;
    for (int t = 0; t < 32; ++t) {
      // The search for a chip that never answers takes seconds: a cancel ends it.
      if (Cancelled()) return E_ABORT;
      if (t > 0) ShortResetPulse();
      if (ProgEnableTry(t)) return 0;
    }
  }
  // Nothing echoed: leave the chip in step with the unshifted framing.
  ShortResetPulse();
  ProgEnableTry(0);
  // 1 after all 128 tries failed.
  return 1;
}

int TmCAtgeneric::LeaveProgMode() {
  if (!FBus) return AVR_E_NOBUS;
  FBus->ProgMode(false);
  FExtAddr = -1;
  return 0;
}

// ---- identification

int TmCAtgeneric::ReadSignatureByte(int Index, uint8_t& B) {
  if (!FBus) return AVR_E_NOBUS;
  FBus->ClearLineFailed();
  // Index & 3 keeps the address within the four signature bytes.
  B = Query(isReadSignature, static_cast<uint8_t>(Index & 3));
  // Any line fault since the ClearLineFailed above becomes 1.
  return FBus->LineFailed() ? 1 : 0;
}
int TmCAtgeneric::ReadSignature(TAvrSignature& Signature) {
  if (!FBus) return AVR_E_NOBUS;
  for (int i = 0; i < 4; ++i)
    if (ReadSignatureByte(i, Signature[i]) != 0) return 1;
  return 0;
}

bool TmCAtgeneric::Identify(bool Force) {
  if (!FBus) return false;
  if (Force || !FCpu) {
    // The result of ReadSignature is not checked, and whatever bytes were read go to FindCpu; with
    // no database loaded Identify returns false.
    ReadSignature(FSignature);
    FCpu = FDb ? FDb->FindCpu(FSignature) : nullptr;
  }
  return FCpu != nullptr;
}

int TmCAtgeneric::ChipErase() {
  if (!FBus) return AVR_E_NOBUS;
  if (!Identify(false)) return AVR_E_IDENTIFY;
  Send(isChipErase, 0, 0);
  // After the erase wait, ProgMode(true) and the closing EnterProgMode bring the chip back into
  // programming mode; the return value is EnterProgMode's.
  FBus->Waiter().WaitMs(static_cast<uint32_t>(EraseDelay()));
  FBus->ProgMode(true);
  FExtAddr = -1;
  // CpuType % 128 is the form every lookup here uses, so types 128 apart are treated alike.
  if (FCpu->CpuType % 128 == actATtiny12) {
    // After the reset the chip takes instructions only once programming is enabled again.
    EnterProgMode();
    LoadPageWord(0, 0x00FF);
    FBus->Waiter().WaitMs(static_cast<uint32_t>(WriteDelay()));
    Send(isChipErase, 0, 0);
    FBus->Waiter().WaitMs(static_cast<uint32_t>(EraseDelay()));
    FBus->ProgMode(true);
  }
  return EnterProgMode();
}

// ---- flash words and pages

void TmCAtgeneric::SetExtendedAddress(uint32_t WordAddr) {
  // Only chips with more than 128 KB of flash get the extra byte, made of bits 16..23 of the word
  // address and sent only when it differs from FExtAddr; word 0x1ABCD gives ext 1.
  if (!FCpu || FCpu->FlashSize <= kExtendedFlashBytes) return;
  int ext = static_cast<int>((WordAddr >> 16) & 0xFF);
  if (ext == FExtAddr) return;
  FBus->WriteByte(0x4D);
  FBus->WriteByte(0x00);
  FBus->WriteByte(static_cast<uint8_t>(ext));
  FBus->WriteByte(0x00);
  FExtAddr = ext;
}

int TmCAtgeneric::ReadProgramWord(uint32_t WordAddr, uint16_t& W) {
  if (!FBus) return AVR_E_NOBUS;
  FBus->ClearLineFailed();
  SetExtendedAddress(WordAddr);
  // Both halves use the same address bytes, high first; a high byte of 0x0C and a low byte of 0x94
  // give 0x0C94.
  const uint8_t hi = static_cast<uint8_t>(WordAddr >> 8), lo = static_cast<uint8_t>(WordAddr);
  FBus->WriteByte(IspInstructionTable[isReadProgHigh][0]);
  FBus->WriteByte(hi);
  FBus->WriteByte(lo);
  const int high = FBus->ReadByte();
  FBus->WriteByte(IspInstructionTable[isReadProgLow][0]);
  FBus->WriteByte(hi);
  FBus->WriteByte(lo);
  const int low = FBus->ReadByte();
  W = static_cast<uint16_t>(high * 256 + low);
  return FBus->LineFailed() ? 1 : 0;
}

int TmCAtgeneric::LoadPageWord(uint32_t WordAddr, uint16_t Data) {
  if (!FBus) return AVR_E_NOBUS;
  // Only bits 8..11 of the address go into the high byte, so word 0x1234 sends 0x02, 0x34; low
  // byte of data first, then high, and the result is 0 whenever a bus is present.
  const uint8_t hi = static_cast<uint8_t>((WordAddr >> 8) & 0x0F), lo = static_cast<uint8_t>(WordAddr);
  FBus->WriteByte(IspInstructionTable[isLoadPageLow][0]);
  FBus->WriteByte(hi);
  FBus->WriteByte(lo);
  FBus->WriteByte(static_cast<uint8_t>(Data));
  FBus->WriteByte(IspInstructionTable[isLoadPageHigh][0]);
  FBus->WriteByte(hi);
  FBus->WriteByte(lo);
  FBus->WriteByte(static_cast<uint8_t>(Data >> 8));
  return 0;
}

int TmCAtgeneric::WritePage(uint32_t WordAddr, const uint16_t* Expected) {
  if (!FBus) return AVR_E_NOBUS;
  // Commits the loaded page at WordAddr's page; with no Expected word, or with 0xFFFF, which
  // polling cannot tell from an unwritten page, it just waits WriteDelay.
  SetExtendedAddress(WordAddr);
  FBus->WriteByte(IspInstructionTable[isWritePage][0]);
  FBus->WriteByte(static_cast<uint8_t>(WordAddr >> 8));
  FBus->WriteByte(static_cast<uint8_t>(WordAddr));
  FBus->WriteByte(0xAA);
  if (!Expected || *Expected == 0xFFFF) {
    FBus->Waiter().WaitMs(static_cast<uint32_t>(WriteDelay()));
    return 0;
  }
  // Data polling: the page reads $FF until it is written. A slower clock is the better
  // chance for a reading that failed; the write is not sent again.
  const uint8_t speed = FBus->FSpeed;
  int result = AVR_E_FLASHWRITE;
  // Up to 51 polls 10 ms apart, each miss moving FSpeed one step toward sdSlowest; the original
  // speed is restored whether or not the word matched.
  for (int tries = 0; tries <= 50; ++tries) {
    FBus->Waiter().WaitMs(10);
    uint16_t w = 0;
    if (ReadProgramWord(WordAddr, w) == 0 && w == *Expected) {
      result = 0;
      break;
    }
    if (FBus->FSpeed < sdSlowest) ++FBus->FSpeed;
  }
  FBus->FSpeed = speed;
  return result;
}

// ---- lock and fuse bits

int TmCAtgeneric::ReadLockBits(uint8_t& Locks) {
  if (!FBus) return AVR_E_NOBUS;
  if (!Identify(false)) return AVR_E_IDENTIFY;
  Locks = 0;
  // The lock read also serves the older chips' fuse bits in ReadFuseBits.
  auto old = [&] { return static_cast<int>(Query(isReadLock, 0)); };
  switch (LockGroupOf(FCpu->CpuType % 128)) {
    case TLockGroup::None: break;
    case TLockGroup::Bits12: {
      // A clear bit 7 gives lock bit 0x02 and a clear bit 6 gives 0x04; a raw 0x40 gives 0x02.
      int b = old();
      if (!(b & 0x80)) Locks |= 0x02;
      if (!(b & 0x40)) Locks |= 0x04;
      break;
    }
    // Inverted, then masked: a raw 0xF9 gives 0x06.
    case TLockGroup::Not06: Locks = Inverted(old()) & 0x06; break;
    case TLockGroup::Not03: Locks = Inverted(old()) & 0x03; break;
    case TLockGroup::Not3F: Locks = Inverted(old()) & 0x3F; break;
    case TLockGroup::Fail: return 1;
  }
  return 0;
}

int TmCAtgeneric::ReadFuseBits(uint32_t& Fuses) {
  if (!FBus) return AVR_E_NOBUS;
  if (!Identify(false)) return AVR_E_IDENTIFY;
  Fuses = 0;
  auto low = [&] { return static_cast<uint32_t>(Inverted(Query(isReadFuse, 0))); };
  auto high = [&] { return static_cast<uint32_t>(Inverted(Query(isReadFuseHigh, 0))); };
  auto ext = [&] { return static_cast<uint32_t>(Inverted(Query(isReadFuseExt, 0))); };
  auto old = [&] { return static_cast<uint32_t>(Inverted(Query(isReadLock, 0))); };
  switch (FuseGroupOf(FCpu->CpuType % 128)) {
    case TFuseGroup::None: break;
    case TFuseGroup::Old20: Fuses = old() & 0x20; break;
    case TFuseGroup::Old21: Fuses = old() & 0x21; break;
    case TFuseGroup::Low: Fuses = low(); break;
    case TFuseGroup::LowHigh: {
      // The reads are split into separate statements so the bus sees low, then high, then ext;
      // inside one expression the order of the calls would be unspecified.
      uint32_t l = low();
      Fuses = l + high() * 256;
      break;
    }
    case TFuseGroup::LowHighExt: {
      uint32_t l = low();
      uint32_t h = high();
      // Low in bits 0..7, high in 8..15, ext in 16..23; raw 0xE1, 0xD9 and 0xFF give 0x00261E.
      Fuses = l + h * 256 + ext() * 65536;
      break;
    }
    case TFuseGroup::Fail: return 1;
  }
  return 0;
}

// ---- reports

void TmCAtgeneric::DoLog(const std::string& Text, int32_t Color) {
  // The text is converted from UTF-8 to UTF-16 for the sink; with no sink nothing happens.
  if (FEvents) FEvents->Log(Utf8ToUtf16(Text).c_str(), Color);
}

void TmCAtgeneric::DoStatus(const std::string& Text) {
  if (FEvents) FEvents->Status(Utf8ToUtf16(Text).c_str());
}

void TmCAtgeneric::DoProgress(int32_t Percent) {
  if (FEvents) FEvents->Progress(Percent);
}

bool TmCAtgeneric::Pump() {
  if (FEvents) FEvents->ProcessMessages();
  // False once a cancel is seen; any sink processes its messages first.
  return !Cancelled();
}

// At least 1 ms, so the byte/sec divisions never divide by zero.
int64_t TmCAtgeneric::ElapsedMs(int64_t Since) const { return std::max<int64_t>(1, FClock.NowMs() - Since); }

// ---- whole images

int TmCAtgeneric::WriteFlash(IuCMemStream* Image, int32_t& FailAddr) {
  // FailAddr stays -1 unless a byte offset can be named.
  FailAddr = -1;
  if (!FBus) return AVR_E_NOBUS;
  if (!Identify(false)) return AVR_E_IDENTIFY;
  if (FCpu->FlashSize <= 0 || FCpu->FlashPageSize <= 0) return AVR_E_NOSIZES;
  int32_t size = 0;
  if (!Image || Image->GetSize(&size) != S_OK || size < 0) return AVR_E_METAREAD;
  // Saves the bus speed, so it can be restored after each page write and at the end.
  FRetrySpeedTable[0] = FBus->FSpeed;
  Image->Rewind();
  if (size > FCpu->FlashSize) return AVR_E_TOOBIG;
  const int64_t words = FCpu->FlashSize / 2;
  const int64_t page = FCpu->FlashPageSize;

  if (FCpu->EraseBeforeFlash == 1) {
    DoLog("Erasing flash...\r\n", clGreen);
    if (!Pump()) {
      DoProgress(0);
      return E_ABORT;
    }
    ChipErase();
  }
  DoLog("Writing flash...\r\n", clGreen);
  int result = 0;
  const int64_t start = FClock.NowMs();
  if (!Pump()) result = E_ABORT;
  DoProgress(0);
  FBus->ClearLineFailed();
  int64_t a = 0;
  bool pagePending = false;
  // Words go into the page buffer one by one until the flash end, the image end or the first
  // error.
  for (; result == 0 && a < words && 2 * a < size; ++a) {
    uint16_t w = 0;
    // In a 5-byte image, a=2 reads the last byte b alone and loads 0xFF00|b.
    if (2 * a + 1 == size) {
      // The last byte of an odd image, with the erased state for its partner.
      uint8_t b = 0;
      if (Image->ReadByte(&b) != S_OK) {
        Image->GetPosition(&FailAddr);
        result = AVR_E_METAREAD;
        break;
      }
      w = static_cast<uint16_t>(0xFF00 | b);
    } else if (Image->ReadWord(&w) != S_OK) {
      Image->GetPosition(&FailAddr);
      result = AVR_E_METAREAD;
      break;
    }
    if (LoadPageWord(static_cast<uint32_t>(a), w) != 0) {
      FailAddr = static_cast<int32_t>(2 * a);
      result = AVR_E_PAGELOAD;
      break;
    }
    pagePending = true;
    // FlashPageSize counts bytes, hence 2*(a+1); with a 64-byte page the page is written after
    // a=31, using that last word's address.
    if ((2 * (a + 1)) % page == 0) {
      WritePage(static_cast<uint32_t>(a), nullptr);
      pagePending = false;
      FBus->FSpeed = FRetrySpeedTable[0];
      if (FBus->LineFailed()) {
        FailAddr = static_cast<int32_t>(2 * a);
        result = AVR_E_FLASHWRITE;
        break;
      }
      // Progress is the bytes loaded so far as a percent of the image size.
      DoProgress(static_cast<int32_t>(2 * a * 100 / size));
      DoStatus(FormatEx("%d byte/sec", static_cast<int64_t>(2 * a * 1000 / ElapsedMs(start))));
      if (!Pump()) result = E_ABORT;
    }
  }
  // A partial last page is written after the loop; a has moved one past the last loaded word, so
  // the failure address is 2*(a-1).
  if (result == 0 && pagePending) {
    WritePage(static_cast<uint32_t>(a), nullptr);
    if (FBus->LineFailed()) {
      FailAddr = static_cast<int32_t>(2 * (a - 1));
      result = AVR_E_FLASHWRITE;
    }
  }
  FBus->FSpeed = FRetrySpeedTable[0];
  if (result == 0) DoLog(FormatEx("%d byte/sec\r\n", static_cast<int64_t>(2 * a * 1000 / ElapsedMs(start))), clGreen);
  DoProgress(0);
  return result;
}

int TmCAtgeneric::VerifyFlash(IuCMemStream* Image, int32_t& FailAddr) {
  FailAddr = -1;
  if (!FBus) return AVR_E_NOBUS;
  if (!Identify(false)) return AVR_E_IDENTIFY;
  if (FCpu->FlashSize <= 0) return AVR_E_NOSIZES;
  int32_t size = 0;
  if (!Image || Image->GetSize(&size) != S_OK || size < 0) return AVR_E_METAREAD;
  Image->Rewind();
  // Odd sizes round up: 5 bytes are 3 words, the last compared in its low byte only.
  const int64_t words = (static_cast<int64_t>(size) + 1) / 2;
  DoLog("Verifying flash...\r\n", clGreen);
  int result = 0;
  if (!Pump()) result = E_ABORT;
  const int64_t start = FClock.NowMs();
  DoProgress(0);
  int64_t i = 0;
  for (; result == 0 && i < words; ++i) {
    uint16_t chip = 0;
    if (ReadProgramWord(static_cast<uint32_t>(i), chip) != 0) {
      FailAddr = static_cast<int32_t>(2 * i);
      result = AVR_E_FLASHREAD;
      break;
    }
    uint16_t w = 0;
    uint16_t mask = 0xFFFF;
    if (2 * i + 1 == size) {
      uint8_t b = 0;  // an odd image's last byte stands alone
      if (Image->ReadByte(&b) != S_OK) {
        FailAddr = static_cast<int32_t>(2 * i);
        result = AVR_E_METAREAD;
        break;
      }
      w = b;
      mask = 0x00FF;
    } else if (Image->ReadWord(&w) != S_OK) {
      FailAddr = static_cast<int32_t>(2 * i);
      result = AVR_E_METAREAD;
      break;
    }
    // The mask limits the comparison to the image's bytes.
    if ((chip & mask) != (w & mask)) {
      FailAddr = static_cast<int32_t>(2 * i);
      result = AVR_E_NOTEQUAL;
      break;
    }
    // Every 8 words (16 bytes) progress, status and a cancel check.
    if ((2 * (i + 1)) % 16 == 0) {
      DoProgress(static_cast<int32_t>(i * 100 / words));
      DoStatus(FormatEx("%d byte/sec", static_cast<int64_t>(2 * i * 1000 / ElapsedMs(start))));
      if (!Pump()) result = E_ABORT;
    }
  }
  // Logged whatever the result, with the bytes reached so far.
  DoLog(FormatEx("%d byte/sec\r\n", static_cast<int64_t>(2 * i * 1000 / ElapsedMs(start))), clGreen);
  DoProgress(0);
  return result;
}

int TmCAtgeneric::ErrorText(int Code, std::string& Text) {
  const char* t = nullptr;
  // Known codes give their message and 0; any other code gives empty text and 1.
  switch (Code) {
    case AVR_E_IDENTIFY: t = "Could not identify µC!"; break;
    case AVR_E_NOSIZES:
      t = "Configuration file is missing \"MemSize\" and or \"PageSize\" entries for this processor!";
      break;
    case AVR_E_METAREAD: t = "Error while reading the meta file!"; break;
    case AVR_E_METAWRITE: t = "Error while writing the meta file!"; break;
    case AVR_E_TOOBIG: t = "Meta file is bigger than µC flash mem size!"; break;
    case AVR_E_FLASHWRITE: t = "Error while writing µC device flash!"; break;
    case AVR_E_FLASHREAD: t = "Error while reading µC device flash!"; break;
    case AVR_E_NOTEQUAL: t = "Meta stream and flash is not equal!"; break;
    case AVR_E_PAGELOAD: t = "Error while loading µC device flash page data!"; break;
    case AVR_E_LOCKSENUM: t = "The \"Locks\" hive contains invalid data!"; break;
    case AVR_E_FUSESENUM: t = "The \"Fuses\" hive contains invalid data!"; break;
    case AVR_E_SIGNATURES: t = "The \"Signatures\" hive contains invalid data!"; break;
    default: break;
  }
  if (!t) {
    Text.clear();
    return 1;
  }
  Text = t;
  return 0;
}
