/*
 * Supplies the fixture's helpers: a process-wide log that fake plug-ins append to through an
 * exported C function, a temporary folder tree with module and Config folders, a check of whether
 * a library is loaded, and the host's four parameter-store calls, which pass straight to the
 * ReadDriverParam and WriteDriverParam functions with the host's Ini and Drivers.
 */
#include "uFlashDrivers_testutil.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "uKLT.h"

namespace fs = std::filesystem;

namespace {
// A function-local static, so the log exists before any plug-in records into it and is shared by
// every test; tests clear it themselves.
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}
}  // namespace

// Looked up by the fake plug-ins in the program that loaded them.
extern "C" __attribute__((visibility("default"))) void TfFakeFlxRecord(const char* file,
                                                                       const char* call) {
  // Entries read "file:call", which FakeCallsOf splits apart again.
  Calls().push_back(std::string(file) + ":" + call);
}

const std::vector<std::string>& FakeCalls() { return Calls(); }
void ClearFakeCalls() { Calls().clear(); }

// Keeps the log's order and strips the prefix; with fileName Good.flx, "Good.flx:Create" becomes
// "Create", and other files' entries are skipped.
std::vector<std::string> FakeCallsOf(const std::string& fileName) {
  std::vector<std::string> out;
  const std::string prefix = fileName + ":";
  for (const std::string& c : Calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c.substr(prefix.size()));
  return out;
}

TTempTree::TTempTree() {
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the created folder.
  std::string pattern = (fs::temp_directory_path() / "tf_flashhost_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_root = pattern;
  fs::create_directories(ModuleDir());
  fs::create_directories(ConfigDir());
  // The previous XDG_DATA_HOME is kept so the destructor can restore it; pointing it inside the
  // tree makes anything the code under test places there go with the tree.
  if (const char* old = getenv("XDG_DATA_HOME")) {
    m_hadXdg = true;
    m_oldXdg = old;
  }
  setenv("XDG_DATA_HOME", (m_root + "/xdg").c_str(), 1);
  SetRawCmdLine("flashhost_tests");
}

TTempTree::~TTempTree() {
  SetRawCmdLine(std::nullopt);
  if (m_hadXdg)
    setenv("XDG_DATA_HOME", m_oldXdg.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  // Errors go into ec, so a folder that cannot be removed does not throw from the destructor.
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
  // RTLD_NOLOAD returns a handle only for a library already loaded; the extra reference is dropped
  // at once, so the check itself never keeps it loaded.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

void TTestHost::StoreReadInt(const std::string&, BSTR RawName, int32_t& Value) {
  ReadDriverParamInt(Ini, Drivers, RawName, &Value);
}
// Value goes in as the default and comes back changed only when the store holds the key.
void TTestHost::StoreReadStr(const std::string&, BSTR RawName, std::string& Value) {
  WideString v{std::string_view(Value)};
  ReadDriverParamStr(Ini, Drivers, RawName, v.InOut());
  Value = v.Utf8();
}
void TTestHost::StoreWriteInt(const std::string&, BSTR RawName, int32_t Value) {
  WriteDriverParamInt(Ini, Drivers, RawName, Value);
}
void TTestHost::StoreWriteStr(const std::string&, BSTR RawName, const std::string& Value) {
  WideString v{std::string_view(Value)};
  WriteDriverParamStr(Ini, Drivers, RawName, v.Get());
}
