/*
 * Builds the list of serial and parallel ports from a sysfs tree and from the TF_COMn and TF_LPTn
 * environment variables. For serial ports, every TF_COMn that names an existing path is taken
 * first. The /sys/class/tty entries then fill the free COM numbers in name order, skipping any
 * whose file a TF_COMn already names and any without hardware behind it. Descriptions come from
 * DescribeTty, which climbs the device's sysfs ancestry to find a product attribute. Parallel
 * ports follow the same pattern with TF_LPTn and /sys/class/ppdev, and because both maps are keyed
 * by number the result comes out in ascending COM order, then ascending LPT order.
 */
#include "uSetupApi.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "FileUtil.h"
#include "PortNames.h"

namespace fs = std::filesystem;

namespace {

// One line of a sysfs attribute, trimmed and made safe to stand between quotes.
std::string ReadAttribute(const fs::path& file) {
  // A missing, unreadable or empty file gives an empty string, which callers treat as "no
  // attribute".
  std::ifstream in(file);
  std::string s;
  if (!in || !std::getline(in, s)) return {};
  // Control characters become spaces and double quotes become single quotes, so the text can be
  // placed into a friendly name; Arduino "Uno" comes out as Arduino 'Uno'.
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
    if (c == '"') c = '\'';
  }
  // Trims spaces at both ends only; a line of nothing but spaces makes a npos and gives an empty
  // result.
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The product name of the USB device (or whatever bus) that a tty hangs on.
std::string DescribeTty(const fs::path& ttyDir, const fs::path& devicesRoot) {
  std::error_code ec;
  // canonical resolves the device symlink to the real device directory; if the link is missing ec
  // is set and the loop below does not run.
  fs::path dev = fs::canonical(ttyDir / "device", ec);
  // Climbs at most six levels, stopping at the devices root or the filesystem root, and returns
  // the first non-empty product; for a ttyUSB port the product sits two levels up (port,
  // interface, device).
  for (int up = 0; !ec && up < 6 && !dev.empty() && dev != devicesRoot && dev != dev.root_path();
       ++up, dev = dev.parent_path()) {
    std::string product = ReadAttribute(dev / "product");
    if (!product.empty()) return product;
  }
  // Also the result for serial-core UARTs, whose ancestry has no product file.
  return "Serial port";
}

// A tty that has hardware behind it: a device link, and for a serial-core port a
// detected UART (type 0 means nothing answered at that address).
bool IsRealPort(const fs::path& ttyDir) {
  std::error_code ec;
  // Virtual ttys such as tty0 have no device link and are rejected here.
  if (!fs::exists(ttyDir / "device", ec)) return false;
  // Only ttys with a type file are checked further; USB ttys have none and pass on the device link
  // alone.
  if (fs::exists(ttyDir / "type", ec)) {
    std::string type = ReadAttribute(ttyDir / "type");
    if (type.empty() || type == "0") return false;
  }
  return true;
}

// Entry names sorted byte-wise; a missing directory or an iteration error ends the scan, so a
// missing tree yields an empty list.
std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keys on device and inode, so two paths naming one file (a symlink and its target) match; a path
// whose stamp says it does not exist keys on its own text.
std::string SameFileKey(const std::string& path) {
  const TFileStamp s = FileStampOf(path);
  if (!s.Exists) return path;
  return std::to_string(s.Device) + ":" + std::to_string(s.Inode);
}

TPortDeviceInfo MakeInfo(const std::string& portName, const std::string& device, std::string description,
                         uint32_t type) {
  TPortDeviceInfo info;
  info.Device = device;
  info.Description = std::move(description);
  info.FriendlyName = portName + ": " + info.Description + " (" + device + ")";
  info.DeviceType = type;
  return info;
}

}  // namespace

std::vector<TPortDeviceInfo> EnumPortDevices(const std::string& root) {
  // An empty root means the live system; tests put a fake tree in front of /sys.
  const fs::path sys = fs::path(root.empty() ? "/" : root) / "sys";
  const fs::path ttyClass = sys / "class" / "tty";
  std::error_code ec;
  // The stop point for DescribeTty's climb, resolved the same way as the canonical device paths it
  // is compared with.
  const fs::path devicesRoot = fs::weakly_canonical(sys / "devices", ec);

  std::map<int, TPortDeviceInfo> coms;  // by COM number
  std::map<std::string, bool> claimed;  // devices that a TF_COMn names

  // Overrides are read before the sysfs scan so they win: TF_COMn takes number n even if a tty
  // maps to n, and its file is claimed so that tty is not listed again under its own number.
  for (int n = 1; n <= kMaxComPort; ++n) {
    std::string var = "TF_COM" + std::to_string(n);
    const char* v = std::getenv(var.c_str());
    if (!v || !*v) continue;
    std::string device = v;
    // A variable naming a missing path is ignored and leaves n free for the sysfs scan.
    if (!fs::exists(device, ec)) continue;
    std::string base = fs::path(device).filename().string();
    std::string description = "Serial port";
    // Only a /dev path whose base name has a hardware-backed tty entry gets a looked-up
    // description; other paths keep the generic one.
    if (device.rfind("/dev/", 0) == 0 && IsRealPort(ttyClass / base))
      description = DescribeTty(ttyClass / base, devicesRoot);
    coms[n] = MakeInfo("COM" + std::to_string(n), device, description, kDeviceTypeSerial);
    claimed[SameFileKey(device)] = true;
  }

  for (const std::string& name : SortedNames(ttyClass)) {
    const std::string device = "/dev/" + name;
    int n = ComNumberOfDevice(device);
    if (n == 0 || coms.count(n)) continue;  // no COM name, or TF_COMn took it over
    // A tty that a TF_COMm already names under another number is left out, so one device is not
    // listed twice.
    if (claimed.count(SameFileKey(device))) continue;
    if (!IsRealPort(ttyClass / name)) continue;
    coms[n] = MakeInfo("COM" + std::to_string(n), device, DescribeTty(ttyClass / name, devicesRoot),
                       kDeviceTypeSerial);
  }

  std::vector<TPortDeviceInfo> out;
  // std::map iterates in ascending key order, so the COM ports come out sorted by number.
  for (auto& [n, info] : coms) out.push_back(std::move(info));

  std::map<int, TPortDeviceInfo> lpts;
  for (int n = 1; n <= kMaxLptPort; ++n) {
    std::string var = "TF_LPT" + std::to_string(n);
    const char* v = std::getenv(var.c_str());
    // Overrides go in first, so the ppdev scan below skips any LPT number they took; there is no
    // device-claim check for parallel ports.
    if (v && *v && fs::exists(v, ec)) lpts[n] = MakeInfo("LPT" + std::to_string(n), v, "Parallel port", kDeviceTypeParallel);
  }
  for (const std::string& name : SortedNames(sys / "class" / "ppdev")) {
    const std::string device = "/dev/" + name;
    if (int n = LptNumberOfDevice(device); n && !lpts.count(n))
      lpts[n] = MakeInfo("LPT" + std::to_string(n), device, "Parallel port", kDeviceTypeParallel);
  }
  // Parallel ports follow all the serial ports.
  for (auto& [n, info] : lpts) out.push_back(std::move(info));
  return out;
}
