// The bit-banged SPI bus of the ISP dongle: timing, bytes and programming mode over
// seven line operations that the port classes (uSpiBus_serial, uSpiBus_parallel) map
// onto their pins.
#pragma once

#include <cstdint>
#include <string>

#include "uWait.h"

enum TSpiSpeed : uint8_t { sdFastest, sdFaster, sdFast, sdNormal, sdSlow, sdSlower, sdSlowest };
inline constexpr int kSpiSpeedCount = 7;
// The wait in microseconds after each change of SCK, by speed.
inline constexpr int HalfClockDelays[kSpiSpeedCount] = {0, 1, 3, 5, 10, 30, 100};
// "sdFastest" ... "sdSlowest".
extern const char* const SpiSpeedNames[kSpiSpeedCount];

// Bits of FInvert: a set bit inverts the level written to or read from that line.
inline constexpr uint8_t kLineMOSI = 0x01;
inline constexpr uint8_t kLineMISO = 0x02;
inline constexpr uint8_t kLineSCK = 0x04;
inline constexpr uint8_t kLineRESET = 0x08;

inline constexpr int kSpiErrNotOpen = 36865;
inline constexpr int kSpiErrNoDongle = 36866;

class TSpiBusBase {
 public:
  explicit TSpiBusBase(IWaiter& Waiter = SystemWaiter());
  virtual ~TSpiBusBase() = default;
  TSpiBusBase(const TSpiBusBase&) = delete;
  TSpiBusBase& operator=(const TSpiBusBase&) = delete;

  // The port classes open their port from their own constructors and close it from
  // their destructors (a base constructor cannot reach them).
  virtual int Open(int Port) = 0;
  virtual void Close() = 0;
  virtual int Detect() = 0;  // 0 dongle found, 36865 port not open, 36866 dongle not found
  virtual void SetMOSI(int Level) = 0;
  virtual bool GetMISO(int& Level) = 0;  // true when the level was read
  virtual void SetSCK(int Level) = 0;
  virtual void SetRESET(int Level) = 0;
  virtual int Connect() { return Detect(); }

  int WriteByte(uint8_t B);
  int ReadByte();
  int ProgMode(bool Enable);
  void ClockOut(int Bit);
  // One clock with MISO sampled while SCK is high; a failed reading counts as 1.
  int ClockIn();

  // 0 and Text for 36865 and 36866; 1 with Text untouched for any other code.
  static int ErrorText(int Code, std::string& Text);

  // Set by the first line operation that failed (a port that went away, an adapter
  // pulled out); the bus goes on, but its owner must not believe what it read or wrote.
  bool LineFailed() const { return FLineFailed; }
  void ClearLineFailed() { FLineFailed = false; }

  uint8_t Speed() const { return FSpeed; }
  void SetSpeed(uint8_t Speed) { FSpeed = Speed < kSpiSpeedCount ? Speed : uint8_t(sdNormal); }
  IWaiter& Waiter() { return FWaiter; }
  // Why the port did not open (its name, device and the reason); empty when it did.
  const std::string& OpenError() const { return FOpenError; }

  int32_t FResetPulseMs = 120;
  int32_t FSettleMs = 100;
  uint8_t FSpeed = sdNormal;
  uint8_t FInvert = 0;

 protected:
  // Level as the line carries it after FInvert.
  int LineLevel(uint8_t Line, int Level) const { return ((Level ? 1 : 0) ^ ((FInvert & Line) ? 1 : 0)); }
  void MarkLineFailed() { FLineFailed = true; }
  std::string FOpenError;
  void HalfClock() { FWaiter.WaitUs(HalfClockDelays[FSpeed < kSpiSpeedCount ? FSpeed : uint8_t(sdNormal)]); }

 private:
  IWaiter& FWaiter;
  bool FLineFailed = false;
};
