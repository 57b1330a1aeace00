// The dongle on a serial port: MOSI on DTR, SCK on RTS, RESET on the transmit line's
// break state, MISO on CTS; RTS looped back to DSR tells that the dongle is there.
#pragma once

#include <memory>
#include <string>

#include "SerialPort.h"
#include "uSpiBus_base.h"

class TSpiBus_COM : public TSpiBusBase {
 public:
  // Port is the COM number. Without a port object the termios port is used.
  explicit TSpiBus_COM(int Port, IWaiter& Waiter = SystemWaiter(), std::unique_ptr<ISerialPort> Serial = nullptr);
  ~TSpiBus_COM() override;

  int Open(int Port) override;
  void Close() override;
  int Detect() override;
  void SetMOSI(int Level) override;
  bool GetMISO(int& Level) override;
  void SetSCK(int Level) override;
  void SetRESET(int Level) override;

  bool LoopTest();
  int PortNumber() const { return FPort; }

 private:
  bool HandleValid() const { return FHandle && FHandle->IsOpen(); }
  void ReleaseLines();
  bool Dsr(bool& On);

  std::unique_ptr<ISerialPort> FHandle;
  int FPort = 0;
};
