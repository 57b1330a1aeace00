// Byte access to a parallel port's registers through ppdev.
//
// Addresses are those of the PC's parallel-port I/O space: a base (0x378, 0x278 or
// 0x3BC) plus 0 for the data, 1 for the status and 2 for the control register. All
// bases reach the registers of the one port this object opened; status is read-only.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint16_t kLptBaseAddress = 0x378;

// The register (0 data, 1 status, 2 control) an I/O address stands for, or -1.
int LptRegisterOfAddress(uint16_t port);

class THwDirectInOut {
 public:
  // Lpt is the port number (1 for LPT1); device, when given, is used instead of its
  // device path.
  explicit THwDirectInOut(int lpt = 1, std::string device = {});
  ~THwDirectInOut();
  THwDirectInOut(const THwDirectInOut&) = delete;
  THwDirectInOut& operator=(const THwDirectInOut&) = delete;

  // 0 when the port is open and claimed afterwards, else 10 (LastError tells why).
  int OpenDriver();
  bool IsUsable() const { return FDevice >= 0; }
  // 0 done, 1 not usable or failed.
  int PortOut(uint16_t port, uint8_t value);
  int PortIn(uint16_t port, uint8_t& value);  // value untouched when not usable, else 0 first
  void CloseDriver();

  const std::string& LastError() const { return FLastError; }
  const std::string& Device() const { return FDeviceName; }

 private:
  int FDevice = -1;  // the ppdev descriptor, -1 while closed
  std::string FPortName;
  std::string FDeviceName;
  std::string FLastError;
};
