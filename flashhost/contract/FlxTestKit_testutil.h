// The contract's test kit: a recording host sink and a scriptable driver on the driver
// base. Plug-in tests, the driver manager's and the window's share them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ComBase.h"
#include "DynLib.h"
#include "uFlashDriver.h"
#include "uFlashDriverBase.h"

namespace flxkit {

struct TEvent {
  char Kind;  // 'L' log, 'S' status, 'P' progress
  std::string Text;
  int32_t Value = 0;  // colour or percent
  bool operator==(const TEvent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TEvent& e);
TEvent Log(std::string text, int32_t color);

// The host's side of a driver: records what reaches it. Settings live in Ints and Strs
// unless a subclass keeps them elsewhere (StoreRead*/StoreWrite*).
class TRecordingHost : public TComObject<IFlashDriverEvents> {
 public:
  void Log(BSTR Text, int32_t Color) override;
  void Status(BSTR Text) override;
  void Progress(int32_t Percent) override;
  void ProcessMessages() override;
  void GetDataDir(BSTR* Result) override;
  void ReadInt(BSTR Name, int32_t* Value) override;
  void ReadStr(BSTR Name, BSTR* Value) override;
  void WriteInt(BSTR Name, int32_t* Value) override;
  void WriteStr(BSTR Name, BSTR Value) override;

  std::vector<TEvent> Events;
  std::string DataDir;
  std::map<std::string, int32_t> Ints;      // stored values; a missing key keeps the default
  std::map<std::string, std::string> Strs;
  std::vector<std::string> Calls;           // "ReadInt ComPort=3", "WriteStr Port=COM1"
  std::function<void()> OnPump;             // runs inside ProcessMessages
  int Pumps = 0;

  std::vector<TEvent> Logs() const;         // the log lines alone
  std::vector<TEvent> Of(char kind) const;
  std::vector<std::string> Statuses() const;
  std::vector<int32_t> Progresses() const;
  std::string LogText() const;              // all log texts joined
  std::vector<std::string> ParamNames() const;  // Calls without their values: "ReadInt ComPort"
  void Clear() { Events.clear(); }

 protected:
  ~TRecordingHost() override = default;
  virtual void StoreReadInt(const std::string& Name, BSTR RawName, int32_t& Value);
  virtual void StoreReadStr(const std::string& Name, BSTR RawName, std::string& Value);
  virtual void StoreWriteInt(const std::string& Name, BSTR RawName, int32_t Value);
  virtual void StoreWriteStr(const std::string& Name, BSTR RawName, const std::string& Value);
};

// A driver whose name, capabilities, settings and flash the test chooses. It records
// every call it receives in Calls ("Advise 1", "Flash a.hex 0", "LoadConfig Count=5").
class TKitDriver : public TFlashDriverBase {
 public:
  explicit TKitDriver(std::string Name = "Test", std::string Description = {}, int32_t Caps = 0);

  void SetName(std::string Name) { SetTexts(std::move(Name), Description()); }
  void SetDescription(std::string Text) { SetTexts(Name(), std::move(Text)); }
  using TFlashDriverBase::SetCapabilities;
  // Like a driver from elsewhere it offers no IFlashFailure, unless OfferFailureKind(true)
  // comes before it is handed out; each Flash forgets the kind, and a script notes one
  // with NoteFailure.
  using TFlashDriverBase::NoteFailure;
  using TFlashDriverBase::OfferFailureKind;

  // Settings: an integer offered with a spin box, a text, a stored-only integer, a
  // description. Values live in Ints and Strs under their keys.
  void AddInteger(const std::string& Key, int32_t Default, std::string Caption, int32_t Min, int32_t Max,
                  std::string Hint = {});
  void AddText(const std::string& Key, std::string Default, std::string Caption);
  void AddDescription(std::string Html) { AddParam(DescriptionParam(std::move(Html))); }
  using TFlashDriverBase::AddParam;
  std::map<std::string, int32_t> Ints;
  std::map<std::string, std::string> Strs;

  std::string FileName;  // what GetFileName answers; empty: the library's own name
  // What Flash does with the sink connected; by default it logs "\r\nflashing", pumps,
  // runs OnFlash, pumps, and logs "\r\ndone" or "\r\ncancelled".
  std::function<void(TKitDriver&)> OnFlash;
  // Replaces that transcript altogether: Flash's result is FlashScript's.
  std::function<int32_t(TKitDriver&, const std::string& File, bool Differential)> FlashScript;
  std::function<void(const std::string&)> OnCall;  // each recorded call, as it happens
  std::function<void()> OnDestroy;

  std::vector<std::string> Calls;
  bool RecordGetName = false;  // GetName is asked often; recorded only when wanted
  int Flashes = 0;
  int Running = 0;  // Flash calls on the stack now
  bool Cancelled = false;
  std::string LastFile;

  int32_t Advise(IUnknown* Sink, uint8_t Connect) override;
  void GetName(BSTR* Result) override;
  void GetFileName(BSTR* Result) override;
  int32_t Flash(BSTR FileName, uint8_t Differential) override;
  int32_t Cancel() override;
  int32_t FileInfo(BSTR FileName) override;
  void LoadConfig() override;
  void SaveConfig() override;
  int32_t SetParam(const TConfigElem* Elem) override;

  IFlashDriverEvents* Sink() const { return FSink.Get(); }
  void Pump() { PumpMessages(); }
  void Say(std::string_view Text, int32_t Color) { LogText(Text, Color); }
  void Record(const std::string& Call);

 protected:
  ~TKitDriver() override;

 private:
  std::string Values() const;  // "Count=5 Port=COM1", in table order
  std::vector<std::string> m_keys;
};

// A plug-in file loaded as the host loads it (dlopen by its path, then FlxInterface), for
// tests of the plug-in itself; the driver manager's way in is NewFlashDriversFrom.
class TPluginFile {
 public:
  explicit TPluginFile(const std::string& Path);
  bool Loaded() const { return m_entry != nullptr; }
  const std::string& Error() const { return m_error; }  // the loader's words when not loaded
  ComPtr<IFlashDriver> Create();  // a new driver per call; null when the entry fails

 private:
  TDynLib m_lib;
  TFlxInterfaceProc m_entry = nullptr;
  std::string m_error;
};

// What a shared object shows from outside, so that a test holds a plug-in to FlxInterface
// alone and to no Qt: the names it exports (nm -D --defined-only) and the libraries it
// needs (ldd's lines). Empty when the tool prints nothing.
std::vector<std::string> ExportedSymbols(const std::string& File);
std::string NeededLibraries(const std::string& File);

}  // namespace flxkit
