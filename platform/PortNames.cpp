/*
 * Maps the names "COMn" and "LPTn" to Linux device paths and back, and builds the text shown when
 * a port fails to open. Names are read without regard to ASCII case into a TPortId. PortDevice
 * looks at TF_COMn or TF_LPTn first and then at the fixed map. StandardPortDevice and
 * ComNumberOfDevice both read the one table kComRanges, so the two directions agree. The
 * three-argument PortOpenErrorText looks up the device's group and the current user, then hands
 * off to the five-argument form, which writes the text.
 */
#include "PortNames.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

// Folds ASCII letters only; bytes from 0x80 up are compared as they are, whatever the locale.
unsigned char Fold(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Fold(s[i]) != Fold(prefix[i])) return false;
  return true;
}

// A plain decimal without sign or leading zero; -1 otherwise.
int PlainNumber(std::string_view s) {
  // The length limit keeps the value well inside int. Refusing a leading zero means "COM01" and
  // "/dev/ttyS01" get no number, while "0" itself is 0. A '-' parses to a negative value, and
  // every caller's range check rejects it.
  if (s.empty() || s.size() > 4 || (s[0] == '0' && s.size() > 1)) return -1;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

// One device family: COM numbers First to First+Count-1 map to <Prefix>0 to <Prefix>(Count-1).
struct TComRange {
  std::string_view Prefix;
  int First;  // COM number of <prefix>0
  int Count;
};
// The ranges follow one another: COM1-32 are ttyS0-31, COM33-64 are ttyUSB0-31, and COM65-99 are
// ttyACM0-34, since 99-64 gives a count of 35.
constexpr TComRange kComRanges[] = {
    {"/dev/ttyS", 1, 32}, {"/dev/ttyUSB", 33, 32}, {"/dev/ttyACM", 65, kMaxComPort - 64}};

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? s : "error " + std::to_string(err);
}

// Equal length plus a case-folded prefix test amounts to case-insensitive equality.
bool SamePortName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Anything other than a known prefix followed by an in-range plain number stays None: "COM" alone
// gives an empty number (-1), and "COM100" is over kMaxComPort.
TPortId ParsePortName(std::string_view name) {
  TPortId id;
  if (StartsWithNoCase(name, "COM")) {
    int n = PlainNumber(name.substr(3));
    if (n >= 1 && n <= kMaxComPort) id = {TPortType::Com, n};
  } else if (StartsWithNoCase(name, "LPT")) {
    int n = PlainNumber(name.substr(3));
    if (n >= 1 && n <= kMaxLptPort) id = {TPortType::Lpt, n};
  }
  return id;
}

std::string PortName(TPortId id) {
  switch (id.Type) {
    case TPortType::Com: return "COM" + std::to_string(id.Number);
    case TPortType::Lpt: return "LPT" + std::to_string(id.Number);
    case TPortType::None: break;
  }
  return {};
}

// For example, COM40 falls in the ttyUSB range and gives "/dev/ttyUSB" plus 40-33, that is
// /dev/ttyUSB7. None and out-of-range ids give an empty string.
std::string StandardPortDevice(TPortId id) {
  if (id.Type == TPortType::Lpt && id.Number >= 1 && id.Number <= kMaxLptPort)
    return "/dev/parport" + std::to_string(id.Number - 1);
  if (id.Type == TPortType::Com) {
    for (const auto& r : kComRanges)
      if (id.Number >= r.First && id.Number < r.First + r.Count)
        return std::string(r.Prefix) + std::to_string(id.Number - r.First);
  }
  return {};
}

// The variable name comes from the parsed number, so "com3" and "COM3" both read TF_COM3. A set
// but empty value is passed over, and an unknown name ends in StandardPortDevice(None), which is
// empty.
std::string PortDevice(std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  TPortId id = ParsePortName(name);
  if (id.Type != TPortType::None) {
    std::string var = (id.Type == TPortType::Com ? "TF_COM" : "TF_LPT") + std::to_string(id.Number);
    if (const char* v = std::getenv(var.c_str()); v && *v) return v;
  }
  return StandardPortDevice(id);
}

// The prefix must match exactly, case included, and the index must fit the range: "/dev/ttyACM35"
// gives k=35, which is not under Count 35, so the result is 0.
int ComNumberOfDevice(std::string_view device) {
  for (const auto& r : kComRanges) {
    if (device.substr(0, r.Prefix.size()) != r.Prefix) continue;
    int k = PlainNumber(device.substr(r.Prefix.size()));
    if (k >= 0 && k < r.Count) return r.First + k;
  }
  return 0;
}

int LptNumberOfDevice(std::string_view device) {
  constexpr std::string_view prefix = "/dev/parport";
  if (device.substr(0, prefix.size()) != prefix) return 0;
  int k = PlainNumber(device.substr(prefix.size()));
  // "/dev/parport3" gives k=3, which is not under kMaxLptPort, so the result is 0. "/dev/parport0"
  // gives LPT1.
  return k >= 0 && k < kMaxLptPort ? k + 1 : 0;
}

std::string DeviceGroupName(std::string_view device) {
  struct stat st;
  if (stat(std::string(device).c_str(), &st) != 0) return {};
  if (const group* g = getgrgid(st.st_gid)) return g->gr_name;
  return {};
}

std::string CurrentUserName() {
  // Falls back from the password entry to $USER, and last to the literal text "$USER", which a
  // shell expands if the user pastes the suggested command.
  if (const passwd* p = getpwuid(geteuid())) return p->pw_name;
  if (const char* u = std::getenv("USER")) return u;
  return "$USER";
}

std::string PortOpenErrorText(std::string_view name, std::string_view device, int err) {
  std::string group;
  // The group is only looked up for a permission error; the other texts never use it.
  if (err == EACCES || err == EPERM) group = DeviceGroupName(device);
  return PortOpenErrorText(name, device, err, group, CurrentUserName());
}

std::string PortOpenErrorText(std::string_view name, std::string_view device, int err,
                              std::string_view group, std::string_view user) {
  std::string text = "Cannot open ";
  text += name;
  // An empty device marks a name that maps to nothing, and the message then gives no errno reason.
  if (device.empty()) return text + ": there is no such port.";
  // A device path given as the name is shown only once, e.g. "Cannot open /dev/ttyS1: ...".
  if (device != name) {
    text += " (";
    text += device;
    text += ")";
  }
  text += ": ";
  switch (err) {
    case EACCES:
    case EPERM:
      text += "permission denied.";
      // The join advice is left out when the group is unknown or is root.
      if (!group.empty() && group != "root") {
        text += " The device belongs to the group \"";
        text += group;
        text += "\": join it with \"sudo usermod -a -G ";
        text += group;
        text += " ";
        text += user;
        text += "\" and log in again.";
      }
      return text;
    case EBUSY:
    case EWOULDBLOCK:
      return text + "the port is in use by another program.";
    case ENOENT:
      return text + "the device does not exist (is the adapter plugged in?).";
    case ENXIO:
    case ENODEV:
      return text + "no such device is present.";
    case ENOTTY:
      // The device counts as parallel when either the name is LPTn or the path is a /dev/parport
      // device. A TF_LPTn path outside /dev still takes the LPT wording through its name.
      if (ParsePortName(name).Type == TPortType::Lpt || LptNumberOfDevice(device) != 0)
        return text + "the device is not a parallel port.";
      return text + "the device is not a serial port.";
    default:
      return text + ErrnoText(err) + ".";
  }
}
