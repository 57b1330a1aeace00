// A fake /sys tree for the port enumeration: ttys with or without hardware behind
// them, USB adapters with product names, ppdev parallel ports.
#pragma once

#include <filesystem>
#include <string>

class TFakeSysTree {
 public:
  TFakeSysTree();  // a fresh temporary folder
  ~TFakeSysTree();
  const std::string& Root() const { return m_root; }

  // A serial-core port (ttyS, ttyAMA): type 0 is a UART that was not detected.
  void AddUart(const std::string& name, int type);
  // A USB adapter (ttyUSB, ttyACM) whose USB device has the given product name.
  void AddUsb(const std::string& name, const std::string& product);
  void AddVirtualTty(const std::string& name);  // no device behind it
  void AddParport(const std::string& name);

 private:
  std::filesystem::path Sys() const;
  std::string m_root;
  int m_usbCount = 0;
};
