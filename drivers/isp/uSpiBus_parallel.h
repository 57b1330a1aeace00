// The dongle on a parallel port: MOSI on D5, SCK on D4, RESET on D7 (inverted by the
// dongle), MISO on ACK (status bit 6); D0 looped to PE or D1 looped to BUSY tells that
// the dongle is there. The registers are reached through an ILptIo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "uSpiBus_base.h"

// Byte access to the port's registers (THwDirectInOut in the plug-in).
class ILptIo {
 public:
  virtual ~ILptIo() = default;
  virtual int OpenDriver() = 0;
  virtual bool IsUsable() const = 0;
  virtual int PortOut(uint16_t Port, uint8_t Value) = 0;  // 0 done, else 1
  virtual int PortIn(uint16_t Port, uint8_t& Value) = 0;
  virtual std::string LastError() const { return {}; }
};
// Makes the accessor for an LPT number.
using TLptIoFactory = std::function<std::unique_ptr<ILptIo>(int Port)>;
// THwDirectInOut on ppdev.
std::unique_ptr<ILptIo> NewHwLptIo(int Port);

class TSpiBus_LPT : public TSpiBusBase {
 public:
  explicit TSpiBus_LPT(int Port, IWaiter& Waiter = SystemWaiter(), TLptIoFactory Factory = NewHwLptIo);
  ~TSpiBus_LPT() override;

  int Open(int Port) override;
  void Close() override;
  int Detect() override;
  void SetMOSI(int Level) override;
  bool GetMISO(int& Level) override;
  void SetSCK(int Level) override;
  void SetRESET(int Level) override;

  bool LoopTest();
  int PortNumber() const { return FPort; }
  uint16_t BaseAddress() const { return FBaseAddress; }
  uint8_t DataLatch() const { return FDataLatch; }
  bool HasIo() const { return FIo != nullptr; }

 private:
  void SetDataBit(int Bit, int Level);
  bool ReadStatusBit(int Bit, int& Level);

  TLptIoFactory FFactory;
  std::unique_ptr<ILptIo> FIo;
  int FPort = 0;
  uint16_t FBaseAddress = 0x378;
  uint8_t FDataLatch = 0;
  uint8_t FStatusLatch = 0;
  uint8_t FControlLatch = 0;
};
