/*
 * Turns the stored port indices into a port name and serial format, and words the error shown when
 * the port will not open. Each index is checked in turn, baud rate, then data bits, then stop
 * bits. The first index that is refused sets Error and returns at once. In that case Format holds
 * the defaults plus any fields already accepted.
 */
#include "uTermPort.h"

#include <cerrno>
#include <string_view>

#include "PortLocks.h"
#include "PortNames.h"

namespace {

// Builds for example "Cannot open COM2: the stored baud rate index 0 stands for ...", naming the
// field, its stored value and the reason for refusal.
std::string Refusal(const std::string& port, std::string_view what, int index, std::string_view why) {
  std::string text = "Cannot open " + port + ": the stored " + std::string(what) + " index " +
                     std::to_string(index) + " ";
  text += why;
  text += ".";
  return text;
}

}  // namespace

TSerialFormat DefaultTermFormat() {
  TSerialFormat f;
  f.Baud = 2400;
  f.DataBits = 8;
  f.Parity = TParity::None;
  f.StopBits = TStopBits::One;
  return f;
}

uint32_t TermBaudOfIndex(int index) { return SerialBaudOfIndex(index); }

TTermPortChoice TermPortFromIndices(const TTermPortIndices& in) {
  TTermPortChoice out;
  out.Name = "COM" + std::to_string(in.Port);
  out.Format = DefaultTermFormat();
  if (in.Baud) {
    const int i = *in.Baud;
    // Index 0 is refused before the table lookup so that it gets its own message. Any index whose
    // lookup gives 0 falls through to "outside the list".
    if (i == 0) {
      out.Error = Refusal(out.Name, "baud rate", i, "stands for a user-defined rate, which is not stored");
      return out;
    }
    if (TermBaudOfIndex(i) == 0) {
      out.Error = Refusal(out.Name, "baud rate", i, "is outside the list 1-15");
      return out;
    }
    out.Format.Baud = TermBaudOfIndex(i);
  }
  if (in.DataBits) {
    const int i = *in.DataBits;
    if (i == 0) {
      out.Error = Refusal(out.Name, "data bits", i, "means 4 data bits, which Linux serial ports do not have");
      return out;
    }
    if (i < 0 || i > 4) {
      out.Error = Refusal(out.Name, "data bits", i, "is outside the list 1-4");
      return out;
    }
    // Indices 1 to 4 map to 5 to 8 data bits. For example, 3 gives 7.
    out.Format.DataBits = static_cast<uint8_t>(4 + i);
  }
  if (in.StopBits) {
    const int i = *in.StopBits;
    if (i == 1) {
      out.Error = Refusal(out.Name, "stop bits", i, "means 1.5 stop bits, which Linux serial ports do not have");
      return out;
    }
    if (i != 0 && i != 2) {
      out.Error = Refusal(out.Name, "stop bits", i, "is outside the list 0-2");
      return out;
    }
    // Only 0 (one stop bit) and 2 (two stop bits) get here; 1 was refused above.
    out.Format.StopBits = i == 0 ? TStopBits::One : TStopBits::Two;
  }
  return out;
}

namespace {

std::string CannotOpen(const std::string& name, const std::string& device) {
  // The device goes in brackets only when it is known and differs from the port name.
  return "Cannot open " + name + (device.empty() || device == name ? "" : " (" + device + ")") + ": ";
}

}  // namespace

bool TermPortHeldHere(const ESerialError& e, const std::string& name) {
  // A busy error counts as held here only when this process itself has the lock on the port's
  // device.
  return e.Code() == EBUSY && PortLockedByThisProcess(PortDevice(name));
}

std::string TermPortOpenErrorText(const ESerialError& e, const std::string& name, const std::string& flashDriver) {
  // Any other failure is reported with the error's own text.
  if (!TermPortHeldHere(e, name)) return e.what();
  return CannotOpen(name, PortDevice(name)) + "the port is in use by " +
         (flashDriver.empty() ? std::string("one of this program's flash drivers")
                              : "the flash driver \"" + flashDriver + "\"") +
         ".";
}
