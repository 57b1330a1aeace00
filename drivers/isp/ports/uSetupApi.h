// The serial and parallel port devices that the system reports: ttys under
// /sys/class/tty with a device behind them (a legacy UART that was not detected does
// not count), the ppdev ports under /sys/class/ppdev, and the devices that TF_COMn names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Device types, as the port lists know them.
inline constexpr uint32_t kDeviceTypeParallel = 22;
inline constexpr uint32_t kDeviceTypeSerial = 27;

struct TPortDeviceInfo {
  std::string Device;        // "/dev/ttyUSB0"
  std::string Description;   // "FT232R USB UART", "Serial port"
  std::string FriendlyName;  // "COM33: FT232R USB UART (/dev/ttyUSB0)"
  uint32_t DeviceType = 0;   // kDeviceTypeSerial or kDeviceTypeParallel
};

// Serial ports first, by COM number, then parallel ports by LPT number. Root is put in
// front of /sys (tests hand in a fake tree); device paths stay as the system names them.
std::vector<TPortDeviceInfo> EnumPortDevices(const std::string& root = "");
