/*
 * Builds a throwaway directory tree shaped like the parts of sysfs that EnumPortDevices reads. It
 * holds class/tty entries with a relative device symlink into devices/, a type file for UARTs,
 * product files on USB devices, and bare class/ppdev entries. The constructor makes a unique
 * folder under the system temp directory, and the destructor removes it with everything inside,
 * ignoring errors.
 */
#include "uSetupApi_testutil.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Each attribute ends in a newline as sysfs files do; ReadAttribute reads the first line only.
  std::ofstream(p) << text << "\n";
}
}  // namespace

TFakeSysTree::TFakeSysTree() {
  std::string tmpl = (fs::temp_directory_path() / "tfsys-XXXXXX").string();
  // mkdtemp fills in the trailing XXXXXX in place, so the string's buffer receives the final
  // folder name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_root = tmpl;
}

TFakeSysTree::~TFakeSysTree() {
  std::error_code ec;
  fs::remove_all(m_root, ec);
}

fs::path TFakeSysTree::Sys() const { return fs::path(m_root) / "sys"; }

void TFakeSysTree::AddUart(const std::string& name, int type) {
  fs::path dev = Sys() / "devices" / "platform" / "serial8250" / "tty" / name;
  fs::create_directories(dev);
  fs::path cls = Sys() / "class" / "tty" / name;
  fs::create_directories(cls);
  // The link is relative, so it resolves inside the temporary tree wherever that tree lies, and
  // canonical in DescribeTty lands in devices/.
  fs::create_directory_symlink(fs::relative(dev, cls), cls / "device");
  WriteFile(cls / "type", std::to_string(type));
}

void TFakeSysTree::AddUsb(const std::string& name, const std::string& product) {
  // Each adapter gets its own device folder (1-1, 1-2, ...), so product files do not overwrite
  // each other.
  std::string usb = "1-" + std::to_string(++m_usbCount);
  fs::path device = Sys() / "devices" / "pci0000:00" / "usb1" / usb;
  fs::path iface = device / (usb + ":1.0");
  fs::path port = name.rfind("ttyUSB", 0) == 0 ? iface / name : iface;  // usb-serial adds a level
  fs::create_directories(port);
  // The product is written on the device, above the interface, so DescribeTty has to climb to find
  // it.
  WriteFile(device / "product", product);
  fs::path cls = Sys() / "class" / "tty" / name;
  fs::create_directories(cls);
  fs::create_directory_symlink(fs::relative(port, cls), cls / "device");
}

void TFakeSysTree::AddVirtualTty(const std::string& name) {
  // A dev file but no device link, so IsRealPort rejects it.
  fs::create_directories(Sys() / "class" / "tty" / name);
  WriteFile(Sys() / "class" / "tty" / name / "dev", "4:1");
}

void TFakeSysTree::AddParport(const std::string& name) {
  // Only the entry's name matters to the ppdev scan.
  fs::create_directories(Sys() / "class" / "ppdev" / name);
}
