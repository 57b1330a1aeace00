// Test fixtures for the driver manager: a private folder tree with chosen fake
// plug-ins, the record of every call the fakes receive, and a host sink.
#pragma once

#include <functional>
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
// While it lives, XDG_DATA_HOME points into it, so the settings object keeps its file
// there, and the command line the settings object reads is a plain one.
class TTempTree {
 public:
  TTempTree();
  ~TTempTree();
  TTempTree(const TTempTree&) = delete;
  TTempTree& operator=(const TTempTree&) = delete;

  const std::string& Root() const { return m_root; }
  std::string ModuleDir() const { return m_root + "/modules"; }
  std::string DataDir() const { return m_root + "/xdg/TarvoFlash"; }
  std::string ConfigDir() const { return DataDir() + "/Config"; }

  // Copies fake plug-ins ("Good", "Junk", ...) from the build into the module folder.
  void AddPlugins(const std::vector<std::string>& names) const;
  void WriteConfigFile(const std::string& name, const std::string& text) const;
  bool ConfigFileExists(const std::string& name) const;
  std::string ReadConfigFile(const std::string& name) const;

 private:
  std::string m_root;
  std::string m_oldXdg;
  bool m_hadXdg = false;
};

// True while the library at path is mapped into the process.
bool LibraryIsLoaded(const std::string& path);

// The main window's side of the events: records what reaches it and keeps plug-in
// parameters in the settings object, as the program does.
class TTestHost : public TComObjectNoRef<IFlashDriverEvents> {
 public:
  struct LogLine {
    std::string Text;
    int32_t Color;
    bool operator==(const LogLine&) const = default;
  };

  std::string DataDir;
  IIniFileReadWriteAccs* Ini = nullptr;
  IFlashDrivers* Drivers = nullptr;
  std::vector<LogLine> Logs;
  std::vector<std::string> Statuses;
  std::vector<int32_t> Progresses;
  std::vector<std::string> ParamCalls;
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
};
