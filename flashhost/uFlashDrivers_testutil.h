// Test fixtures for the driver manager: a private folder tree with chosen fake
// plug-ins, the record of every call the fakes receive, and a host sink.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "uFlashDrivers.h"
#include "uIniFile.h"

// Every call the fake plug-ins received since the last ClearFakeCalls, as
// "File.flx:Call".
const std::vector<std::string>& FakeCalls();
void ClearFakeCalls();
// The calls of one plug-in only, without the file name.
std::vector<std::string> FakeCallsOf(const std::string& fileName);

// A temporary folder with a module folder and a data folder with its Config folder.
class TTempTree {
 public:
  TTempTree();
  ~TTempTree();
  TTempTree(const TTempTree&) = delete;
  TTempTree& operator=(const TTempTree&) = delete;

  const std::string& Root() const { return m_root; }
  std::string ModuleDir() const { return m_root + "/modules"; }
  std::string DataDir() const { return m_root + "/data"; }
  std::string ConfigDir() const { return m_root + "/data/Config"; }

  // Copies fake plug-ins ("Good", "Junk", ...) from the build into the module folder.
  void AddPlugins(const std::vector<std::string>& names) const;
  void WriteConfigFile(const std::string& name, const std::string& text) const;
  bool ConfigFileExists(const std::string& name) const;
  std::string ReadConfigFile(const std::string& name) const;

 private:
  std::string m_root;
};

// True while the library at path is mapped into the process.
bool LibraryIsLoaded(const std::string& path);

// The settings interface as the manager needs it: its Config folder only.
class TTestIni : public TComObjectNoRef<IIniFileManager> {
 public:
  explicit TTestIni(std::string dataDir) : m_dataDir(std::move(dataDir)) {}
  HRESULT GetDataDir(BSTR* Value) override;
  HRESULT GetConfigDir(BSTR* Value) override;
  HRESULT GetIniFileName(BSTR* Value) override;
  HRESULT RegisterValue(int32_t, uint8_t, BSTR, BSTR, const VARIANT&) override { return E_NOTIMPL; }
  HRESULT GetValueType(int32_t, uint8_t*) override { return E_NOTIMPL; }
  HRESULT DeleteValue(int32_t) override { return E_NOTIMPL; }
  HRESULT DeleteKey(BSTR, BSTR) override { return E_NOTIMPL; }

 private:
  std::string m_dataDir;
};

// The main window's side of the events: records what reaches it and keeps plug-in
// parameters by section and key, the section built from the active driver's file.
class TTestHost : public TComObjectNoRef<IFlashDriverEvents> {
 public:
  struct LogLine {
    std::string Text;
    int32_t Color;
    bool operator==(const LogLine&) const = default;
  };

  std::string DataDir;
  IFlashDrivers* Drivers = nullptr;  // for the parameter section
  std::vector<LogLine> Logs;
  std::vector<std::string> Statuses;
  std::vector<int32_t> Progresses;
  std::vector<std::string> ParamCalls;
  std::map<std::pair<std::string, std::string>, std::string> Params;
  std::function<void()> OnProcessMessages;

  void Log(BSTR Text, int32_t Color) override;
  void Status(BSTR Text) override;
  void Progress(int32_t Percent) override;
  void ProcessMessages() override;
  void GetDataDir(BSTR* Result) override;
  void ReadInt(BSTR Name, int32_t* Value) override;
  void ReadStr(BSTR Name, BSTR* Value) override;
  void WriteInt(BSTR Name, int32_t* Value) override;
  void WriteStr(BSTR Name, BSTR Value) override;

 private:
  std::string Section();
};
