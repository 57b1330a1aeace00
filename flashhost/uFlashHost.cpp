#include "uFlashHost.h"

#include "WideString.h"

std::vector<std::string> DriverNames(IFlashDrivers* Drivers) {
  std::vector<std::string> names;
  WideString text;
  if (!Drivers || Drivers->GetDriverNames(text.Out()) != 0) return names;
  const std::string all = text.Utf8();
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    names.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  return names;
}

int32_t SelectDriverByName(IFlashDrivers* Drivers, std::string_view Name) {
  return Drivers ? Drivers->SelectDriver(WideString(Name).Get()) : 1;
}

bool DriverListed(IFlashDrivers* Drivers, std::string_view Name) {
  return Drivers && Drivers->FindDriver(WideString(Name).Get()) == 0;
}

int32_t CreateDriverScript(IFlashDrivers* Drivers, std::string_view DisplayName) {
  return Drivers ? Drivers->CreateScript(WideString(DisplayName).Get()) : 1;
}

int32_t DeleteDriverScript(IFlashDrivers* Drivers, std::string_view Name) {
  return Drivers ? Drivers->DeleteScript(WideString(Name).Get()) : 1;
}

int StartDriverIndex(const std::vector<std::string>& Names, bool Stored, int32_t Index) {
  const int count = static_cast<int>(Names.size());
  if (Stored) return Index >= 0 && Index < count ? Index : 0;
  for (int i = 0; i < count; ++i)
    if (Names[static_cast<size_t>(i)] == kStandardDriverName) return i;
  return 0;
}

ComPtr<IFlashDriver> ActiveDriverOf(IFlashDrivers* Drivers) {
  ComPtr<IFlashDriver> d;
  if (Drivers) Drivers->GetActiveDriver(d.Put());
  return d;
}

int32_t ActiveCapabilitiesOf(IFlashDrivers* Drivers) {
  ComPtr<IFlashDriver> d = ActiveDriverOf(Drivers);
  return d ? d->GetCapabilities() : 0;
}

std::string DriverName(IFlashDriver* Driver) { return Utf8Of(Driver, &IFlashDriver::GetName); }
std::string DriverDescription(IFlashDriver* Driver) { return Utf8Of(Driver, &IFlashDriver::GetDescription); }
std::string DriverFileName(IFlashDriver* Driver) { return Utf8Of(Driver, &IFlashDriver::GetFileName); }

int32_t DriverFlash(IFlashDriver* Driver, std::string_view FileName, bool Differential) {
  return Driver ? Driver->Flash(WideString(FileName).Get(), Differential ? 1 : 0) : 1;
}

int32_t DriverFileInfo(IFlashDriver* Driver, std::string_view FileName) {
  return Driver ? Driver->FileInfo(WideString(FileName).Get()) : 1;
}

// ---------------------------------------------------------------------------------------
// The host's sink

void TFlashHostEvents::Log(BSTR Text, int32_t Color) {
  ComGuardVoid("Log", [&] { HostLog(BstrToUtf8(Text), Color); }, m_report);
}

void TFlashHostEvents::Status(BSTR Text) {
  ComGuardVoid("Status", [&] { HostStatus(BstrToUtf8(Text)); }, m_report);
}

void TFlashHostEvents::Progress(int32_t Percent) {
  ComGuardVoid("Progress", [&] { HostProgress(Percent); }, m_report);
}

void TFlashHostEvents::ProcessMessages() {
  ComGuardVoid("ProcessMessages", [&] { HostProcessMessages(); }, m_report);
}

void TFlashHostEvents::GetDataDir(BSTR* Result) {
  if (!Result) return;
  *Result = nullptr;
  ComGuardVoid("GetDataDir", [&] {
    const std::string dir = HostDataDir();
    if (!dir.empty()) *Result = BstrFromUtf8(dir);
  }, m_report);
}

std::string TFlashHostEvents::HostDataDir() {
  ComPtr<IIniFileManager> manager = ComPtr<IIniFileManager>::QueryFrom(HostSettings());
  return manager ? IniDataDir(manager.Get()) : std::string();
}

void TFlashHostEvents::ReadInt(BSTR Name, int32_t* Value) {
  ComGuardVoid("ReadInt", [&] { ReadDriverParamInt(HostSettings(), HostDrivers(), Name, Value); }, m_report);
}

void TFlashHostEvents::ReadStr(BSTR Name, BSTR* Value) {
  ComGuardVoid("ReadStr", [&] { ReadDriverParamStr(HostSettings(), HostDrivers(), Name, Value); }, m_report);
}

void TFlashHostEvents::WriteInt(BSTR Name, int32_t* Value) {
  ComGuardVoid("WriteInt", [&] {
    if (Value) WriteDriverParamInt(HostSettings(), HostDrivers(), Name, *Value);
  }, m_report);
}

void TFlashHostEvents::WriteStr(BSTR Name, BSTR Value) {
  ComGuardVoid("WriteStr", [&] { WriteDriverParamStr(HostSettings(), HostDrivers(), Name, Value); }, m_report);
}
