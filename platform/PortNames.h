// The system's port names and the Linux devices behind them.
//
// "COMn" (1 to 99) is the device named by the environment variable TF_COMn when it is
// set; otherwise /dev/ttyS<k> is COM(k+1), /dev/ttyUSB<k> is COM(33+k) and
// /dev/ttyACM<k> is COM(65+k). "LPTn" (1 to 3) is the device named by TF_LPTn when it is
// set, else the ppdev device /dev/parport<n-1>.
// Names are read without regard to case.
#pragma once

#include <string>
#include <string_view>

enum class TPortType { None, Com, Lpt };

struct TPortId {
  TPortType Type = TPortType::None;
  int Number = 0;
};

inline constexpr int kMaxComPort = 99;
inline constexpr int kMaxLptPort = 3;

TPortId ParsePortName(std::string_view name);  // None for anything but COM1..99, LPT1..3
std::string PortName(TPortId id);               // "COM3", "LPT1"; empty for None

// The device a port name stands for (TF_COMn or TF_LPTn first); a name that begins with "/" is a
// device path already and comes back unchanged. Empty for anything else.
std::string PortDevice(std::string_view name);
std::string StandardPortDevice(TPortId id);  // the fixed map, without TF_COMn

// The number of the fixed map for a device path: ComNumberOfDevice("/dev/ttyUSB0") is
// 33; 0 when the device has no COM (LPT) number.
int ComNumberOfDevice(std::string_view device);
int LptNumberOfDevice(std::string_view device);

// The one text every user shows when a port does not open: the port's name, its
// device and the reason (err is an errno; 0 with an empty device for an unknown name).
// Permission denied names the group that owns the device and how to join it.
std::string PortOpenErrorText(std::string_view name, std::string_view device, int err);
// The same with the device's group given (empty: unknown) and the user to name.
std::string PortOpenErrorText(std::string_view name, std::string_view device, int err,
                              std::string_view group, std::string_view user);

// The system's text for an errno value.
std::string ErrnoText(int err);
// Port names compared the way the system does: ASCII letters without regard to case.
bool SamePortName(std::string_view a, std::string_view b);

std::string DeviceGroupName(std::string_view device);  // empty when it cannot be read
std::string CurrentUserName();
