#include "uFlashDrivers_testutil.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}
}  // namespace

// Looked up by the fake plug-ins in the program that loaded them.
extern "C" __attribute__((visibility("default"))) void TfFakeFlxRecord(const char* file,
                                                                       const char* call) {
  Calls().push_back(std::string(file) + ":" + call);
}

const std::vector<std::string>& FakeCalls() { return Calls(); }
void ClearFakeCalls() { Calls().clear(); }

std::vector<std::string> FakeCallsOf(const std::string& fileName) {
  std::vector<std::string> out;
  const std::string prefix = fileName + ":";
  for (const std::string& c : Calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c.substr(prefix.size()));
  return out;
}

TTempTree::TTempTree() {
  std::string pattern = (fs::temp_directory_path() / "tf_flashhost_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_root = pattern;
  fs::create_directories(ModuleDir());
  fs::create_directories(ConfigDir());
}

TTempTree::~TTempTree() {
  std::error_code ec;
  fs::remove_all(m_root, ec);
}

void TTempTree::AddPlugins(const std::vector<std::string>& names) const {
  for (const std::string& n : names)
    fs::copy_file(fs::path(TF_FAKE_FLX_DIR) / (n + ".flx"), fs::path(ModuleDir()) / (n + ".flx"));
}

void TTempTree::WriteConfigFile(const std::string& name, const std::string& text) const {
  std::ofstream(fs::path(ConfigDir()) / name, std::ios::binary) << text;
}

bool TTempTree::ConfigFileExists(const std::string& name) const {
  return fs::exists(fs::path(ConfigDir()) / name);
}

std::string TTempTree::ReadConfigFile(const std::string& name) const {
  std::ifstream in(fs::path(ConfigDir()) / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool LibraryIsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

HRESULT TTestIni::GetDataDir(BSTR* Value) {
  *Value = BstrFromUtf8(m_dataDir);
  return S_OK;
}
HRESULT TTestIni::GetConfigDir(BSTR* Value) {
  *Value = BstrFromUtf8(m_dataDir + "/Config");
  return S_OK;
}
HRESULT TTestIni::GetIniFileName(BSTR* Value) {
  *Value = BstrFromUtf8("TarvoFlash.ini");
  return S_OK;
}

void TTestHost::Log(BSTR Text, int32_t Color) { Logs.push_back({BstrToUtf8(Text), Color}); }
void TTestHost::Status(BSTR Text) { Statuses.push_back(BstrToUtf8(Text)); }
void TTestHost::Progress(int32_t Percent) { Progresses.push_back(Percent); }
void TTestHost::ProcessMessages() {
  if (OnProcessMessages) OnProcessMessages();
}
void TTestHost::GetDataDir(BSTR* Result) { *Result = BstrFromUtf8(DataDir); }

std::string TTestHost::Section() {
  ComPtr<IFlashDriver> d;
  if (Drivers) Drivers->GetActiveDriver(d.Put());
  if (!d) return {};
  WideString file;
  d->GetFileName(file.Out());
  return DriverParamSection(file.Utf8());
}

void TTestHost::ReadInt(BSTR Name, int32_t* Value) {
  ParamCalls.push_back("ReadInt " + BstrToUtf8(Name));
  auto it = Params.find({Section(), BstrToUtf8(Name)});
  if (it != Params.end()) *Value = std::stoi(it->second);
}
void TTestHost::ReadStr(BSTR Name, BSTR* Value) {
  ParamCalls.push_back("ReadStr " + BstrToUtf8(Name));
  auto it = Params.find({Section(), BstrToUtf8(Name)});
  if (it == Params.end()) return;
  SysFreeString(*Value);
  *Value = BstrFromUtf8(it->second);
}
void TTestHost::WriteInt(BSTR Name, int32_t* Value) {
  ParamCalls.push_back("WriteInt " + BstrToUtf8(Name));
  Params[{Section(), BstrToUtf8(Name)}] = std::to_string(*Value);
}
void TTestHost::WriteStr(BSTR Name, BSTR Value) {
  ParamCalls.push_back("WriteStr " + BstrToUtf8(Name));
  Params[{Section(), BstrToUtf8(Name)}] = BstrToUtf8(Value);
}
