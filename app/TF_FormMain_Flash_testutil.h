// Flash drivers made by the test program: the test plug-in Proxy.flx, copied into a
// folder under a driver's file name, hands the host the object that the factory
// registered for that name makes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ComBase.h"
#include "FlxTestKit_testutil.h"
#include "uFlashDriver.h"

// The kit's scriptable driver with one parameter, "Count" (default 5), that also notes
// the hex file the environment names when Flash is called.
class TTestDriver : public flxkit::TKitDriver {
 public:
  TTestDriver();
  std::string HexFileAtFlash;  // TF_HEXFILE when Flash was called
  bool HexFileSet = false;
  int32_t& Count() { return Ints["Count"]; }

  int32_t Flash(BSTR FileName, uint8_t Differential) override;
};

// The factory for a plug-in file name ("Alpha.flx"); every activation calls it. The
// objects made are kept (and reachable through Made) until ClearTestDrivers.
void RegisterTestDriver(const std::string& fileName, std::function<void(TTestDriver&)> setUp);
const std::vector<ComPtr<TTestDriver>>& Made(const std::string& fileName);
TTestDriver* LastMade(const std::string& fileName);
void ClearTestDrivers();

// Copies the test plug-in into Dir under each of the names.
void InstallProxyDrivers(const std::string& dir, const std::vector<std::string>& names);
