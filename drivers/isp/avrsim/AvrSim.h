// A simulated AVR behind the ISP dongle's lines, for the tests and the benchmark.
//
// Edge-driven like the chip: MOSI is taken on a rising SCK, MISO changes on a falling
// one, and instructions are 32-clock frames counted from the rising RESET edge (RESET
// level 1 is programming mode). Chip facts come from the tool chain (avr-libc headers
// through avr-gcc -E) and busy times from avrdude's configuration file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "FakeSerialPort_testutil.h"
#include "uSpiBus_parallel.h"
#include "uWait.h"

struct TAvrChip {
  std::string Mcu;  // avr-gcc's name, "atmega8"
  uint8_t Sig[3] = {0, 0, 0};
  uint32_t FlashBytes = 0;
  uint32_t PageBytes = 0;  // 0: the flash is written word by word, without pages
  uint32_t EepromBytes = 0;
  uint32_t PageWriteUs = 0;  // flash page (or word) write time
  uint32_t EraseUs = 0;
  uint32_t EepromWriteUs = 0;
  bool Echoes = true;  // false for chips that never answer the Programming Enable echo
};

// The facts of an MCU from avr-gcc -E and avrdude's file (desc is avrdude's name,
// "ATmega8"); throws std::runtime_error when a tool or an entry is missing.
TAvrChip AvrChipFacts(const std::string& mcu, const std::string& avrdudeDesc);

// Time in microseconds, as the simulated chip sees it.
using TSimClock = std::function<int64_t()>;
TSimClock SteadySimClock();

class TSimAvr {
 public:
  TSimAvr(TAvrChip chip, TSimClock clock);

  void SetPins(bool mosi, bool sck, bool reset);
  bool Miso() const;

  // Knobs.
  int Skew = 0;            // clocks the chip drops after a rising RESET
  bool NoChip = false;     // nothing answers: MISO floats high
  uint32_t StuckAddr = 0;  // with StuckMask: flash bits at this byte that stay 1
  uint8_t StuckMask = 0;

  const TAvrChip& Chip() const { return FChip; }
  std::vector<uint8_t> Flash;
  std::vector<uint8_t> Eeprom;
  uint8_t Lock = 0xFF;
  uint8_t Fuses[3] = {0xFF, 0xFF, 0xFF};  // low, high, extended
  uint8_t Calibration = 0xA5;

  // What happened.
  std::vector<std::array<uint8_t, 4>> Frames;  // every frame taken while programming
  std::vector<std::string> Violations;         // something sent, or RESET changed, while busy
  int Erases = 0, PageWrites = 0, FuseWrites = 0, LockWrites = 0, EepromWrites = 0, ExtAddrLoads = 0;
  int ResetRises = 0;
  int64_t Clocks = 0;  // rising SCK edges seen
  bool Enabled() const { return FEnabled; }
  bool Busy() const { return FClock() < FBusyUntil; }
  // Frames whose first byte is B.
  int CountFrames(uint8_t b) const;

 private:
  void Rise();
  void Fall();
  void Execute();
  uint8_t OutputFor(int byteIndex) const;
  uint32_t WordAddr(uint8_t hi, uint8_t lo) const;
  uint8_t ReadFlashByte(uint32_t byteAddr) const;
  void StartBusy(uint32_t us, int64_t page);
  void Spoil(const std::string& why);

  TAvrChip FChip;
  TSimClock FClock;
  bool FMosi = false, FSck = false, FReset = false;
  bool FMiso = true;
  int FBit = 0;  // bits of the current frame, negative while dropping the skew
  uint8_t FShift = 0;
  uint8_t FFrame[4] = {};
  uint8_t FOut = 0;
  int FOutBit = 0;
  bool FEnabled = false;
  uint8_t FExt = 0;
  std::vector<uint8_t> FPage;  // the page buffer, 0xFF where nothing was loaded
  int64_t FBusyUntil = 0;
  int64_t FBusyPage = -1;  // byte address of the page being written, -1 for none
};

// The dongle's serial wiring on a fake port: DTR MOSI, RTS SCK, break RESET, CTS MISO,
// RTS looped to DSR.
class TSimComWiring {
 public:
  explicit TSimComWiring(TSimAvr& avr) : FAvr(avr) {}
  bool LoopWired = true;
  void Lines(bool dtr, bool rts, bool brk);  // the output lines changed
  bool Cts() const;
  bool Dsr() const;

 private:
  TSimAvr& FAvr;
  bool FRts = false;
};

// A fake serial port wired to a simulated AVR; Pulled makes every line call fail.
class TSimComPort : public TFakeSerialPort {
 public:
  TSimComPort(IClock& clock, TSimComWiring& wiring);
  bool Pulled = false;
  bool SetDtr(bool on) override;
  bool SetRts(bool on) override;
  bool SetBreak(bool on) override;
  std::optional<TModemInputs> ModemInputs() override;
  // The line states are kept here rather than in the fake port's log, which would grow
  // by millions of entries over a large flash.
  bool Dtr() const { return FDtr; }
  bool Rts() const { return FRts; }
  bool Break() const { return FBreak; }
  int64_t LineCalls = 0;

 private:
  bool Set(bool& line, bool on);
  TSimComWiring& FWiring;
  bool FDtr = false, FRts = false, FBreak = false;
};

// The dongle's parallel wiring: D5 MOSI, D4 SCK, D7 inverted to RESET, ACK MISO, D0
// looped to PE, D1 looped to BUSY (whose register bit reads inverted).
class TSimLptWiring {
 public:
  explicit TSimLptWiring(TSimAvr& avr) : FAvr(avr) {}
  bool LoopWired = true;
  void Data(uint8_t d);
  uint8_t Status() const;
  uint8_t LastData() const { return FData; }

 private:
  TSimAvr& FAvr;
  uint8_t FData = 0;
};

// An ILptIo on the parallel wiring that keeps a transcript of its register calls.
class TSimLptIo : public ILptIo {
 public:
  explicit TSimLptIo(TSimLptWiring* wiring) : FWiring(wiring) {}
  bool Opens = true;    // OpenDriver succeeds
  bool Pulled = false;  // every register call fails
  std::vector<std::string>* Transcript = nullptr;  // "W378=22", "R379=40"
  int OpenDriver() override;
  bool IsUsable() const override { return FOpen; }
  int PortOut(uint16_t Port, uint8_t Value) override;
  int PortIn(uint16_t Port, uint8_t& Value) override;

 private:
  TSimLptWiring* FWiring;
  bool FOpen = false;
};

// A waiter where no real time passes: it moves its own clock, which it also offers as
// the clock of byte rates.
class TFakeWaiter : public IWaiter, public IClock {
 public:
  int64_t NowMs() override { return NowUs / 1000; }
  void SleepMs(int64_t ms) override { WaitMs(static_cast<uint32_t>(ms > 0 ? ms : 0)); }
  void WaitMs(uint32_t Ms) override;
  void WaitUs(int Us) override;
  int64_t NowUs = 0;
  int64_t SleptUs = 0;
  std::vector<uint32_t> MsWaits;  // every WaitMs
  TSimClock Clock() {
    return [this] { return NowUs; };
  }
};
