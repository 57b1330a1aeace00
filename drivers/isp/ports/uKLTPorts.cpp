/*
 * Keeps the process-wide COM, other-serial and LPT port lists, built from the devices
 * EnumPortDevices reports, and answers questions about port names against them. Lists() fills them
 * once on first use, and RefreshPortLists clears and refills them from a given root. Each line is
 * built from a device's display name. The getters copy the lines, optionally dropping ports that
 * cannot be opened now or keeping only name parts. PortChoiceList combines a refresh, the openable
 * names and the port in use into the items shown to the user.
 */
#include "uKLTPorts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "PortNames.h"
#include "SerialPort.h"
#include "uSetupApi.h"

namespace {

struct TLists {
  TPortList Com, Other, Lpt;
  bool Filled = false;
};

TLists& Lists() {
  static TLists lists;
  if (!lists.Filled) {
    lists.Filled = true;  // before filling: a refresh from inside must not recurse
    FillComPorts(lists.Com);
    FillLptPorts(lists.Lpt);
  }
  return lists;
}

// Only each line's name part is compared, through SamePortName.
bool Listed(const TPortList& list, std::string_view name) {
  for (const auto& line : list)
    if (SamePortName(PortNamePart(line), name)) return true;
  return false;
}

// The line for the number after the first `key` in the name.
std::string PortLine(std::string_view key, std::string_view name) {
  size_t at = name.find(key);
  if (at == std::string_view::npos) return {};
  size_t cursor = at + key.size();
  uint16_t number = 0;
  if (!ScanDecimalWord(name, cursor, number)) return {};
  // Example: key COM in "COM  12 x" gives COM12="COM  12 x". The number is printed afresh, so
  // leading blanks and zeros drop out of the name part.
  return std::string(key) + std::to_string(number) + "=\"" + std::string(name) + "\"";
}

void CopyList(TPortList& out, const TPortList& a, const TPortList* b, bool openableOnly, bool namesOnly) {
  out = a;
  if (b) out.insert(out.end(), b->begin(), b->end());
  if (openableOnly) {
    // Walks backward, so erasing an entry leaves the indices still to visit unchanged.
    for (size_t i = out.size(); i-- > 0;)
      if (!CanOpenPort(PortNamePart(out[i]))) out.erase(out.begin() + static_cast<ptrdiff_t>(i));
  }
  if (namesOnly)
    for (auto& line : out) line = PortNamePart(line);
}

bool CanOpenParport(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;  // our own users lock it while they hold it
  ::close(fd);
  return free;
}

}  // namespace

const TPortList& ComPortList() { return Lists().Com; }
const TPortList& OtherPortList() { return Lists().Other; }
const TPortList& LptPortList() { return Lists().Lpt; }

void RefreshPortLists(const std::string& root) {
  TLists& lists = Lists();
  lists.Com.clear();
  lists.Other.clear();
  FillComPorts(lists.Com, root);
  lists.Lpt.clear();
  FillLptPorts(lists.Lpt, root);
}

std::string PortNamePart(std::string_view line) {
  return std::string(line.substr(0, line.find('=')));
}

bool ScanDecimalWord(std::string_view text, size_t& cursor, uint16_t& value) {
  size_t p = cursor;
  while (p < text.size() && text[p] == ' ') ++p;
  uint32_t v = 0;
  size_t digits = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    // Checked before adding, so a sixth digit fails at once and v never exceeds 99999.
    if (++digits > 5) return false;
    v = v * 10 + static_cast<uint32_t>(text[p] - '0');
    ++p;
  }
  if (digits == 0) return false;
  value = static_cast<uint16_t>(v);
  cursor = p;
  return true;
}

std::string ComPortLine(std::string_view displayName) { return PortLine("COM", displayName); }

std::string LptPortLine(std::string_view displayName, uint32_t deviceType) {
  // A device not typed as parallel still counts when its name contains LPT, and a parallel-typed
  // one still needs an LPT number in its name.
  if (deviceType != kDeviceTypeParallel && displayName.find("LPT") == std::string_view::npos) return {};
  return PortLine("LPT", displayName);
}

void FillComPorts(TPortList& list, const std::string& root) {
  for (const auto& dev : EnumPortDevices(root))
    if (std::string line = ComPortLine(dev.FriendlyName); !line.empty()) list.push_back(line);
}

void FillLptPorts(TPortList& list, const std::string& root) {
  for (const auto& dev : EnumPortDevices(root))
    if (std::string line = LptPortLine(dev.FriendlyName, dev.DeviceType); !line.empty())
      list.push_back(line);
}

void GetComPortList(TPortList& list, bool openableOnly, bool namesOnly) {
  const TLists& l = Lists();
  CopyList(list, l.Com, &l.Other, openableOnly, namesOnly);
}

void GetLptPortList(TPortList& list, bool openableOnly, bool namesOnly) {
  CopyList(list, Lists().Lpt, nullptr, openableOnly, namesOnly);
}

int PortKind(std::string_view name) {
  const TLists& l = Lists();
  // The COM list is checked first, so a name found in more than one list counts as COM.
  if (Listed(l.Com, name)) return 2;
  if (Listed(l.Other, name)) return 3;
  if (Listed(l.Lpt, name)) return 1;
  return 0;
}

int PortNumber(std::string_view name) {
  // Example: "COM123" gives 12, "COM1x" gives 0 because a non-digit falls in the two places, and
  // "COM" gives 0 because nothing follows.
  std::string_view digits = name.size() > 3 ? name.substr(3, 2) : std::string_view();
  if (digits.empty()) return 0;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool CanOpenPort(std::string_view name) {
  std::string device = PortDevice(name);
  if (device.empty()) return false;
  // LPT devices are probed with open and a non-blocking flock; every other device goes through
  // ProbeSerialDevice.
  if (ParsePortName(name).Type == TPortType::Lpt) return CanOpenParport(device);
  return ProbeSerialDevice(device) == 0;
}

std::string PortChoiceItem(std::string_view name) {
  const std::string device = PortDevice(name);
  return device.empty() ? std::string(name) : std::string(name) + " (" + device + ")";
}

// The name ends at the first blank, so both "COM3 (/dev/ttyS2)" and a bare "COM3" give COM3.
std::string PortChoiceName(std::string_view item) { return std::string(item.substr(0, item.find(' '))); }

TPortList PortChoiceList(bool lpt, std::string_view keep) {
  RefreshPortLists();
  TPortList names, lpts;
  GetComPortList(names, true, true);
  if (lpt) {
    GetLptPortList(lpts, true, true);
    names.insert(names.end(), lpts.begin(), lpts.end());
  }
  const TPortId kept = ParsePortName(keep);
  const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SamePortName(n, keep); });
  // Keep is added only when it parses as a port, is not already listed, and is of a kind the list
  // shows; an LPT keep is dropped when lpt is false.
  if (kept.Type != TPortType::None && (lpt || kept.Type == TPortType::Com) && !listed) {
    // COM before LPT, each by number.
    auto before = [&](const std::string& n) {
      const TPortId id = ParsePortName(n);
      return id.Type == kept.Type ? id.Number > kept.Number : id.Type == TPortType::Lpt;
    };
    names.insert(std::find_if(names.begin(), names.end(), before), PortName(kept));
  }
  TPortList items;
  for (const std::string& n : names) items.push_back(PortChoiceItem(n));
  return items;
}
