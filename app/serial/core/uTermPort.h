// The terminal's and oscilloscope's port from the stored settings: each stored index is
// checked against the serial lists, so a value that means nothing here is reported
// instead of opening a port in some other format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SerialPort.h"

// The stored values of the port settings; an empty index was not stored.
struct TTermPortIndices {
  int Port = 1;
  std::optional<int> Baud;
  std::optional<int> DataBits;
  std::optional<int> StopBits;
};

struct TTermPortChoice {
  std::string Name;  // "COM1"
  TSerialFormat Format;
  std::string Error;  // empty when the port can be opened with Format
};

// The format used when nothing is stored: 2400 baud, 8 data bits, 1 stop bit, no parity.
TSerialFormat DefaultTermFormat();
TTermPortChoice TermPortFromIndices(const TTermPortIndices& indices);

// The serial lists: 0 where an index has no rate or size here.
inline constexpr int kTermBaudCount = kSerialBaudIndexCount;
uint32_t TermBaudOfIndex(int index);

// Whether a port that did not open is held by a lock of this very process (a flash
// driver's).
bool TermPortHeldHere(const ESerialError& e, const std::string& name);

// What the views report when their port does not open: with their own port closed, a
// lock that this process holds on the device is that of the driver named flashDriver
// (empty: not known which). A running flash's hold is not reported but waited for.
std::string TermPortOpenErrorText(const ESerialError& e, const std::string& name, const std::string& flashDriver);
