// Flash drivers made by the test program: the test plug-in Proxy.flx, copied into a
// folder under a driver's file name, hands the host the object that the factory
// registered for that name makes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ComBase.h"
#include "uFlashDriver.h"

class TTestDriver : public TComObject<IFlashDriver> {
 public:
  std::string Name = "Test";
  std::string FileName;
  int32_t Caps = 0;
  int32_t Count = 5;  // its one parameter, kept under the key "Count"
  // Runs inside Flash with the sink connected, between two message pumps.
  std::function<void(TTestDriver&)> OnFlash;

  std::vector<std::string> Calls;  // "Advise 1", "Flash x.hex 1", "Cancel", "SaveConfig 5", ...
  ComPtr<IFlashDriverEvents> Sink;
  std::string HexFileAtFlash;  // TF_HEXFILE when Flash was called
  bool HexFileSet = false;
  int Flashes = 0;
  int Running = 0;  // Flash calls on the stack now
  bool Cancelled = false;

  int32_t Advise(IUnknown* Sink, uint8_t Connect) override;
  void GetName(BSTR* Result) override;
  void GetDescription(BSTR* Result) override;
  void GetFileName(BSTR* Result) override;
  int32_t GetCapabilities() override { return Caps; }
  int32_t Flash(BSTR FileName, uint8_t Differential) override;
  int32_t Cancel() override;
  int32_t FileInfo(BSTR FileName) override;
  void LoadConfig() override;
  void SaveConfig() override;
  int32_t GetParamCount(int32_t* Count) override;
  int32_t GetParam(int32_t Index, TConfigElem* Elem) override;
  int32_t SetParam(const TConfigElem* Elem) override;

  // Pumps the host's messages once (what a real driver does in its waiting loops).
  void Pump();
};

// The factory for a plug-in file name ("Alpha.flx"); every activation calls it. The
// objects made are kept (and reachable through Made) until ClearTestDrivers.
void RegisterTestDriver(const std::string& fileName, std::function<void(TTestDriver&)> setUp);
const std::vector<ComPtr<TTestDriver>>& Made(const std::string& fileName);
TTestDriver* LastMade(const std::string& fileName);
void ClearTestDrivers();

// Copies the test plug-in into Dir under each of the names.
void InstallProxyDrivers(const std::string& dir, const std::vector<std::string>& names);
