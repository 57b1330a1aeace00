/*
 * Drives the dongle through an ILptIo that the factory makes on Open. Each output goes through
 * SetDataBit, which edits the shadow data latch and writes the whole byte to the base address.
 * MISO is one bit of a status-register read at base+1. Open clears the latches, forces RESET
 * inverted and uses base 0x378 for every port number, then sets the spare data bits; Close raises
 * them again and drops the accessor. Detect runs LoopTest over two wired loops.
 */
#include "uSpiBus_parallel.h"

#include "ComBase.h"
#include "uInpOut32.h"

namespace {

// Adapts THwDirectInOut to ILptIo by forwarding each call unchanged.
class THwLptIo : public ILptIo {
 public:
  explicit THwLptIo(int Port) : FHw(Port) {}
  int OpenDriver() override { return FHw.OpenDriver(); }
  bool IsUsable() const override { return FHw.IsUsable(); }
  int PortOut(uint16_t Port, uint8_t Value) override { return FHw.PortOut(Port, Value); }
  int PortIn(uint16_t Port, uint8_t& Value) override { return FHw.PortIn(Port, Value); }
  std::string LastError() const override { return FHw.LastError(); }

 private:
  THwDirectInOut FHw;
};

// Bit positions inside the data register (D5, D4, D7) and the status register (ACK 6, PE 5, BUSY
// 7).
constexpr int kBitMOSI = 5;
constexpr int kBitSCK = 4;
constexpr int kBitRESET = 7;
constexpr int kStatusACK = 6;
constexpr int kStatusPE = 5;
constexpr int kStatusBUSY = 7;

}  // namespace

std::unique_ptr<ILptIo> NewHwLptIo(int Port) { return std::make_unique<THwLptIo>(Port); }

TSpiBus_LPT::TSpiBus_LPT(int Port, IWaiter& Waiter, TLptIoFactory Factory)
    : TSpiBusBase(Waiter), FFactory(std::move(Factory)) {
  Open(Port);
}

TSpiBus_LPT::~TSpiBus_LPT() { Close(); }

int TSpiBus_LPT::Open(int Port) {
  if (FPort != 0) Close();
  FPort = 0;
  FBaseAddress = kLptBaseAddress;
  FDataLatch = FStatusLatch = FControlLatch = 0;
  // Every Open resets FInvert to RESET alone, overwriting whatever the caller had set.
  FInvert = kLineRESET;
  FOpenError.clear();
  if (Port < 1 || Port > 3) return E_INVALIDARG;
  if (Port == FPort) return 0;
  FIo = FFactory ? FFactory(Port) : nullptr;
  if (FIo) FIo->OpenDriver();
  // On failure FOpenError takes the accessor's LastError and FPort stays 0, so every line
  // operation does nothing and Detect returns 36865.
  if (!FIo || !FIo->IsUsable()) {
    if (FIo) FOpenError = FIo->LastError();
    FIo.reset();  // an accessor that did not open is not kept
    return E_FAIL;
  }
  FPort = Port;
  FIo->PortOut(FBaseAddress, FDataLatch);
  FIo->PortOut(FBaseAddress + 1, FStatusLatch);
  FIo->PortOut(FBaseAddress + 2, FControlLatch);
  // Only D1 is raised; D7, D2, D6 and D3 are already clear, so each of these five writes sends
  // 0x02.
  SetDataBit(1, 1);
  SetDataBit(7, 0);
  SetDataBit(2, 0);
  SetDataBit(6, 0);
  SetDataBit(3, 0);
  return 0;
}

void TSpiBus_LPT::Close() {
  if (FPort == 0) return;
  // Starting from 0x02, these writes give 0x0A, 0x4A, 0xCA and then 0xCE.
  SetDataBit(3, 1);
  SetDataBit(6, 1);
  SetDataBit(7, 1);
  SetDataBit(2, 1);
  FPort = 0;
  FIo.reset();
}

void TSpiBus_LPT::SetDataBit(int Bit, int Level) {
  if (!FIo) return;
  if (Level)
    FDataLatch |= static_cast<uint8_t>(1u << Bit);
  else
    FDataLatch &= static_cast<uint8_t>(~(1u << Bit));
  // The latch is updated even when the write fails; the failure is only recorded in the
  // line-failed flag.
  if (FIo->PortOut(FBaseAddress, FDataLatch) != 0) MarkLineFailed();
}

bool TSpiBus_LPT::ReadStatusBit(int Bit, int& Level) {
  if (!FIo) return false;
  uint8_t v = 0;
  // A failed read leaves Level untouched and returns false, and ClockIn then counts the bit as 1.
  if (FIo->PortIn(FBaseAddress + 1, v) != 0) return false;
  FStatusLatch = v;
  Level = (v >> Bit) & 1;
  return true;
}

void TSpiBus_LPT::SetMOSI(int Level) {
  if (FPort != 0) SetDataBit(kBitMOSI, LineLevel(kLineMOSI, Level));
}

void TSpiBus_LPT::SetSCK(int Level) {
  if (FPort != 0) SetDataBit(kBitSCK, LineLevel(kLineSCK, Level));
}

void TSpiBus_LPT::SetRESET(int Level) {
  if (FPort != 0) SetDataBit(kBitRESET, LineLevel(kLineRESET, Level));
}

bool TSpiBus_LPT::GetMISO(int& Level) {
  if (FPort == 0) return false;
  int raw = 0;
  if (!ReadStatusBit(kStatusACK, raw)) return false;
  Level = LineLevel(kLineMISO, raw);
  return true;
}

bool TSpiBus_LPT::LoopTest() {
  IWaiter& w = Waiter();
  auto expect = [&](int bit, int want) {
    int level = 0;
    return ReadStatusBit(bit, level) && level == want;
  };
  // Each loop is run whole, so the lines end the same way whichever one holds.
  SetDataBit(0, 1);
  w.WaitMs(50);
  bool first = expect(kStatusPE, 1);
  SetDataBit(0, 0);
  w.WaitMs(50);
  first = expect(kStatusPE, 0) && first;
  SetDataBit(1, 0);
  w.WaitMs(50);
  bool second = expect(kStatusBUSY, 1);
  SetDataBit(1, 1);
  w.WaitMs(50);
  second = expect(kStatusBUSY, 0) && second;
  return first || second;
}

int TSpiBus_LPT::Detect() {
  if (!FIo || !FIo->IsUsable()) return kSpiErrNotOpen;
  return LoopTest() ? 0 : kSpiErrNoDongle;
}
