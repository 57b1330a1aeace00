// Test fixtures for the driver manager: a private folder tree with chosen fake
// plug-ins, the record of every call the fakes receive, and a host sink.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FlxTestKit_testutil.h"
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

// The main window's side of the events: the kit's recording host that keeps plug-in
// parameters in the settings object, as the program does.
class TTestHost : public flxkit::TRecordingHost {
 public:
  IIniFileReadWriteAccs* Ini = nullptr;
  IFlashDrivers* Drivers = nullptr;

 protected:
  void StoreReadInt(const std::string& Name, BSTR RawName, int32_t& Value) override;
  void StoreReadStr(const std::string& Name, BSTR RawName, std::string& Value) override;
  void StoreWriteInt(const std::string& Name, BSTR RawName, int32_t Value) override;
  void StoreWriteStr(const std::string& Name, BSTR RawName, const std::string& Value) override;
};
