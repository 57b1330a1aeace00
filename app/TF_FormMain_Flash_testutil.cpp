/*
 * Keeps one registry, for the whole process, that maps a plug-in file name to a setup callback and
 * to the drivers made for that name. The exported entry point looks up the name the plug-in passes
 * and builds a TTestDriver. It runs the setup on that driver, keeps it in the registry and returns
 * it to the caller with a reference of its own. Tests register a name before the host loads the
 * plug-in, inspect the results through Made or LastMade, and empty the registry with
 * ClearTestDrivers.
 */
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

}  // namespace

// Called by the test plug-in from its FlxInterface.
extern "C" __attribute__((visibility("default"))) int32_t TfTestFlxInterface(const char* FileName,
                                                                             IFlashDriver** Driver) {
  // A null name is looked up as the empty string; an unregistered name returns E_FAIL and leaves
  // *Driver unwritten.
  auto it = Registry().find(FileName ? FileName : "");
  if (it == Registry().end()) return E_FAIL;
  ComPtr<TTestDriver> d(new TTestDriver);
  d->FileName = it->first;
  if (it->second.SetUp) it->second.SetUp(*d);
  it->second.Made.push_back(d);
  // The caller receives its own reference while the registry's ComPtr keeps another, so the object
  // outlives the caller's Release until ClearTestDrivers.
  d->AddRef();
  *Driver = d.Get();
  return 0;
}

void RegisterTestDriver(const std::string& fileName, std::function<void(TTestDriver&)> setUp) {
  Registry()[fileName].SetUp = std::move(setUp);
}

// operator[] adds an empty entry for an unknown name, so the result is an empty vector rather than
// a failure.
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

TTestDriver::TTestDriver() : TKitDriver("Test") {
  AddInteger("Count", 5, "Count", 0, 100);
  SetDescription("<b>Test</b> for tests");
}

int32_t TTestDriver::Flash(BSTR File, uint8_t Differential) {
  const char* hex = std::getenv("TF_HEXFILE");
  // The variable is read when Flash is called; HexFileSet tells an unset variable apart from one
  // set to an empty string.
  HexFileSet = hex != nullptr;
  HexFileAtFlash = hex ? hex : "";
  return TKitDriver::Flash(File, Differential);
}
