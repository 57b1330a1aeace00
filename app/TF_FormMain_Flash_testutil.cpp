#include "TF_FormMain_Flash_testutil.h"

#include <cstdlib>
#include <filesystem>

#include "WideString.h"

namespace {

struct TRegistration {
  std::function<void(TTestDriver&)> SetUp;
  std::vector<ComPtr<TTestDriver>> Made;
};

std::map<std::string, TRegistration>& Registry() {
  static std::map<std::string, TRegistration> r;
  return r;
}

WideString W(const std::string& s) { return WideString(std::string_view(s)); }

}  // namespace

// Called by the test plug-in from its FlxInterface.
extern "C" __attribute__((visibility("default"))) int32_t TfTestFlxInterface(const char* FileName,
                                                                             IFlashDriver** Driver) {
  auto it = Registry().find(FileName ? FileName : "");
  if (it == Registry().end()) return E_FAIL;
  ComPtr<TTestDriver> d(new TTestDriver);
  d->FileName = it->first;
  if (it->second.SetUp) it->second.SetUp(*d);
  it->second.Made.push_back(d);
  d->AddRef();
  *Driver = d.Get();
  return 0;
}

void RegisterTestDriver(const std::string& fileName, std::function<void(TTestDriver&)> setUp) {
  Registry()[fileName].SetUp = std::move(setUp);
}

const std::vector<ComPtr<TTestDriver>>& Made(const std::string& fileName) { return Registry()[fileName].Made; }

TTestDriver* LastMade(const std::string& fileName) {
  const auto& made = Made(fileName);
  return made.empty() ? nullptr : made.back().Get();
}

void ClearTestDrivers() { Registry().clear(); }

void InstallProxyDrivers(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    std::filesystem::copy_file(TF_PROXY_FLX, dir + "/" + n, std::filesystem::copy_options::overwrite_existing);
}

int32_t TTestDriver::Advise(IUnknown* S, uint8_t Connect) {
  Calls.push_back(std::string("Advise ") + (Connect ? "1" : "0"));
  Sink = nullptr;
  if (Connect && S) Sink = ComPtr<IFlashDriverEvents>::QueryFrom(S);
  return Sink ? 0 : 1;
}

void TTestDriver::GetName(BSTR* Result) { *Result = BstrFromUtf8(Name); }
void TTestDriver::GetDescription(BSTR* Result) { *Result = BstrFromUtf8("<b>" + Name + "</b> for tests"); }
void TTestDriver::GetFileName(BSTR* Result) { *Result = BstrFromUtf8(FileName); }

int32_t TTestDriver::Flash(BSTR File, uint8_t Differential) {
  Calls.push_back("Flash " + BstrToUtf8(File) + " " + std::to_string(Differential));
  ++Flashes;
  ++Running;
  Cancelled = false;
  const char* hex = std::getenv("TF_HEXFILE");
  HexFileSet = hex != nullptr;
  HexFileAtFlash = hex ? hex : "";
  if (Sink) Sink->Log(W("\r\nflashing").Get(), 0);
  Pump();
  if (OnFlash) OnFlash(*this);
  Pump();
  if (Sink) Sink->Log(W(Cancelled ? "\r\ncancelled" : "\r\ndone").Get(), Cancelled ? 255 : 0x8000);
  --Running;
  return Cancelled ? E_ABORT : 0;
}

void TTestDriver::Pump() {
  if (Sink) Sink->ProcessMessages();
}

int32_t TTestDriver::Cancel() {
  Calls.push_back("Cancel");
  if (Running) Cancelled = true;
  return 0;
}

int32_t TTestDriver::FileInfo(BSTR File) {
  Calls.push_back("FileInfo " + BstrToUtf8(File));
  return 0;
}

void TTestDriver::LoadConfig() {
  if (!Sink) return;
  int32_t v = Count;
  Sink->ReadInt(W("Count").Get(), &v);
  Count = v;
  Calls.push_back("LoadConfig " + std::to_string(Count));
}

void TTestDriver::SaveConfig() {
  if (!Sink) return;
  Calls.push_back("SaveConfig " + std::to_string(Count));
  int32_t v = Count;
  Sink->WriteInt(W("Count").Get(), &v);
}

int32_t TTestDriver::GetParamCount(int32_t* C) {
  *C = 1;
  return 0;
}

int32_t TTestDriver::GetParam(int32_t Index, TConfigElem* Elem) {
  if (Index != 0) return 1;
  Elem->Index = 0;
  Elem->Kind = ekInteger;
  Elem->Caption = BstrFromUtf8("Count");
  Elem->Min = 0;
  Elem->Max = 100;
  Elem->Value = Count;
  return 0;
}

int32_t TTestDriver::SetParam(const TConfigElem* Elem) {
  if (Elem->Index == 0) Count = Elem->Value;
  Calls.push_back("SetParam " + std::to_string(Elem->Value));
  return 0;
}
