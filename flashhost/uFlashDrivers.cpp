/*
 * Finds and runs the host's flash drivers. A driver is either a plug-in library (*.flx in the
 * module folder) or a script (*.fls in the data folder) that names a plug-in and keeps its own
 * settings. Scanning builds one record per usable file. Selecting a name makes a fresh driver
 * object from the library's entry and wraps it in a proxy that keeps the library loaded and counts
 * calls into plug-in code. The manager is itself the driver's sink: it passes log and progress
 * calls on to the host and sends settings either to the host or to the script's own store. While
 * any driver call is running, operations that would rebuild the records refuse with
 * E_FLASHDRIVERS_BUSY.
 */
#include "uFlashDrivers.h"

#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ComGuard.h"
#include "DynLib.h"
#include "FileUtil.h"
#include "uKLT.h"
#include "uKLTFile.h"
#include "uKLTString.h"
#include "uLogColors.h"
#include "uReginiObj.h"

namespace {

// Record kinds, also returned by GetActiveKind, which reports 0 when no driver is active.
constexpr uint8_t kModuleDriver = 1;
constexpr uint8_t kDriverScript = 2;
// Counted in UTF-8 characters, not bytes.
constexpr size_t kMaxDisplayChars = 255;

// One loaded plug-in library. Shared by its record, the scripts that wrap it and every
// driver object made from it, so the library goes only after the last of them.
struct TFlxModule {
  TDynLib Lib;
  // Points into Lib, so it is only valid while Lib stays open.
  TFlxInterfaceProc Entry = nullptr;
};

// How many calls into driver code are running right now, for one manager. A driver
// object can outlive the manager, so the count is shared.
using TCallCount = std::shared_ptr<int>;

class TCallScope {
 public:
  // Holds a reference to the shared int. The caller's TCallCount keeps that int alive, and each
  // scope raises the count for exactly its own lifetime.
  explicit TCallScope(const TCallCount& count) : m_count(*count) { ++m_count; }
  ~TCallScope() { --m_count; }
  TCallScope(const TCallScope&) = delete;
  TCallScope& operator=(const TCallScope&) = delete;

 private:
  int& m_count;
};

// What the host hands out for a plug-in's driver object: it keeps the library loaded
// while the object lives and counts the calls into it. It answers IFlashFailure when the
// object does.
class TDriverProxy final : public TComObject<IFlashDriver, IFlashFailure> {
 public:
  TDriverProxy(ComPtr<IFlashDriver> inner, std::shared_ptr<TFlxModule> module, TCallCount calls)
      : m_module(std::move(module)), m_inner(std::move(inner)), m_calls(std::move(calls)) {
    // Querying the inner object already runs plug-in code, so it is counted like any other call.
    TCallScope s(m_calls);
    // Stays null when the plug-in's object does not answer IFlashFailure.
    m_failure = m_inner.As<IFlashFailure>();
  }

  HRESULT QueryInterface(const GUID& riid, void** ppv) override {
    // The proxy's own base would answer IFlashFailure, so it is refused here when the wrapped
    // object has none. A null ppv gives E_POINTER instead.
    if (riid == IID_IFlashFailure && !m_failure) {
      if (ppv) *ppv = nullptr;
      return ppv ? E_NOINTERFACE : E_POINTER;
    }
    return TComObject::QueryInterface(riid, ppv);
  }
  int32_t LastFailure() override {
    TCallScope s(m_calls);
    // QueryInterface refuses IFlashFailure while m_failure is null, so a caller holding that
    // interface always finds it set.
    return m_failure->LastFailure();
  }

  int32_t Advise(IUnknown* Sink, uint8_t Connect) override {
    TCallScope s(m_calls);
    return m_inner->Advise(Sink, Connect);
  }
  void GetName(BSTR* Result) override {
    TCallScope s(m_calls);
    m_inner->GetName(Result);
  }
  void GetDescription(BSTR* Result) override {
    TCallScope s(m_calls);
    m_inner->GetDescription(Result);
  }
  void GetFileName(BSTR* Result) override {
    TCallScope s(m_calls);
    m_inner->GetFileName(Result);
  }
  int32_t GetCapabilities() override {
    TCallScope s(m_calls);
    return m_inner->GetCapabilities();
  }
  int32_t Flash(BSTR FileName, uint8_t Differential) override {
    TCallScope s(m_calls);
    return m_inner->Flash(FileName, Differential);
  }
  int32_t Cancel() override {
    TCallScope s(m_calls);
    return m_inner->Cancel();
  }
  int32_t FileInfo(BSTR FileName) override {
    TCallScope s(m_calls);
    return m_inner->FileInfo(FileName);
  }
  void LoadConfig() override {
    TCallScope s(m_calls);
    m_inner->LoadConfig();
  }
  void SaveConfig() override {
    TCallScope s(m_calls);
    m_inner->SaveConfig();
  }
  int32_t GetParamCount(int32_t* Count) override {
    TCallScope s(m_calls);
    return m_inner->GetParamCount(Count);
  }
  int32_t GetParam(int32_t Index, TConfigElem* Elem) override {
    TCallScope s(m_calls);
    return m_inner->GetParam(Index, Elem);
  }
  int32_t SetParam(const TConfigElem* Elem) override {
    TCallScope s(m_calls);
    return m_inner->SetParam(Elem);
  }

 protected:
  ~TDriverProxy() override {
    {
      // Releasing the plug-in's object runs its code, so the release is counted. Both references
      // go inside the scope, before the module.
      TCallScope s(m_calls);
      m_failure = nullptr;
      m_inner = nullptr;  // the object goes before its library
    }
    // The library unloads here only when no other proxy or record still holds this module.
    m_module.reset();
  }

 private:
  std::shared_ptr<TFlxModule> m_module;
  ComPtr<IFlashDriver> m_inner;
  ComPtr<IFlashFailure> m_failure;
  TCallCount m_calls;
};

struct TFlashDriverRec {
  uint8_t Kind = 0;
  std::string DisplayName;
  std::string Path;  // kept whole: a cut path would name another file
  std::shared_ptr<TFlxModule> Module;  // a script's is the module it wraps
  std::unique_ptr<TReginiObj> Store;   // scripts only; written back on release
};

// The plain files of Dir matching Mask, in the listing's order.
std::vector<std::string> ListDriverFiles(const std::string& dir, std::string_view mask) {
  std::vector<std::string> names;
  // Joined without a separator, so Dir must already end in a backslash; the callers pass such
  // folders.
  for (const TFileEntry& e : FindFiles(dir + std::string(mask), faReadOnly | faHidden | faArchive))
    names.push_back(e.Name);
  return names;
}

// At most 255 characters, never cutting one in half, and on one line: the names travel
// as a CR LF separated list.
std::string ListableName(std::string name) {
  // CR and LF become spaces, so one name can never split into two entries of the CR LF list.
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // Continuation bytes (10xxxxxx) do not start a character. A cut therefore always lands on a
    // lead byte, which drops that whole character: 300 ASCII letters keep 255.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (++chars > kMaxDisplayChars) {
      name.resize(i);
      break;
    }
  }
  return name;
}

bool UsableDisplayName(std::string_view name) {
  // False for an empty name or one made only of spaces, and for any name with CR or LF.
  return name.find_first_not_of(' ') != std::string_view::npos &&
         name.find_first_of("\r\n") == std::string_view::npos;
}

class TFlashDrivers final : public TComObject<IFlashDrivers, IFlashDriverEvents> {
 public:
  TFlashDrivers(std::string moduleDir, IIniFileManager* ini, IFlashDriverEvents* hostSink)
      : m_moduleDir(IncludeTrailingBackslash(moduleDir)), m_ini(ini) {
    // The sink is connected before scanning so the host receives the load errors that ScanDrivers
    // logs.
    Advise(hostSink, 1);
    ScanDrivers();
  }

  // IFlashDrivers
  void GetActiveDriver(IFlashDriver** Result) override {
    // A null slot is ignored. Otherwise the caller gets its own reference, or null when nothing is
    // active.
    if (!Result) return;
    *Result = ComPtr<IFlashDriver>(m_activeDriver).Detach();
  }
  int32_t GetActiveKind() override { return m_activeRec ? m_activeRec->Kind : 0; }
  int32_t GetDriverNames(BSTR* Names) override {
    if (!Names) return E_POINTER;
    *Names = nullptr;
    return ComGuard("GetDriverNames", E_OUTOFMEMORY, [&] {
      std::string all;
      // Each name is followed by CR LF, so no records give an empty string.
      for (const auto& rec : m_records) all += rec->DisplayName + "\r\n";
      *Names = BstrFromUtf8(all);
      return 0;
    });
  }
  int32_t SelectDriver(BSTR Name) override {
    // Refused while driver code is running: a plug-in that re-enters the host during Flash must
    // not lose its own object.
    if (Busy()) return E_FLASHDRIVERS_BUSY;
    if (!ComCall("SelectDriver", [&] {
          // The current driver is saved and dropped even when the new name is unknown, so a failed
          // select leaves nothing active.
          Deactivate();
          Activate(BstrToUtf8(Name));
        }))
      ComCall("SelectDriver", [&] { Deactivate(); });
    // 0 only when a driver object exists: an unknown name or a failing entry gives 1.
    return m_activeDriver ? 0 : 1;
  }
  int32_t FindDriver(BSTR Name) override {
    // 0 when some record has exactly this display name, 1 otherwise.
    return ComGuard("FindDriver", E_OUTOFMEMORY, [&] { return FindByName(BstrToUtf8(Name)) ? 0 : 1; });
  }
  int32_t CreateScript(BSTR DisplayName) override {
    if (Busy()) return E_FLASHDRIVERS_BUSY;
    return ComGuard("CreateScript", E_FAIL, [&] { return DoCreateScript(BstrToUtf8(DisplayName)); });
  }
  int32_t DeleteScript(BSTR Name) override {
    if (Busy()) return E_FLASHDRIVERS_BUSY;
    return ComGuard("DeleteScript", E_FAIL, [&] { return DoDeleteScript(BstrToUtf8(Name)); });
  }
  int32_t Advise(IUnknown* Sink, uint8_t Connect) override {
    // Any nonzero Connect with a non-null Sink connects; the sink must answer IFlashDriverEvents.
    // Returns 0 only when connected.
    m_hostSink = Connect && Sink ? ComPtr<IFlashDriverEvents>::QueryFrom(Sink) : nullptr;
    return m_hostSink ? 0 : 1;
  }
  int32_t UnloadAll() override {
    if (Busy()) return E_FLASHDRIVERS_BUSY;
    // Saves the active driver's settings before the records, and with them the libraries, go.
    Deactivate();
    ClearDrivers();
    return 0;
  }

  // IFlashDriverEvents: what the drivers call. Nothing may escape into a plug-in, and
  // the host may withdraw itself while it handles a call.
  void Log(BSTR Text, int32_t Color) override {
    ToHost([&](IFlashDriverEvents* host) { host->Log(Text, Color); });
  }
  void Status(BSTR Text) override {
    ToHost([&](IFlashDriverEvents* host) { host->Status(Text); });
  }
  void Progress(int32_t Percent) override {
    ToHost([&](IFlashDriverEvents* host) { host->Progress(Percent); });
  }
  void ProcessMessages() override {
    ToHost([](IFlashDriverEvents* host) { host->ProcessMessages(); });
  }
  void GetDataDir(BSTR* Result) override {
    // Cleared first, so without a host the caller gets null instead of stale data.
    if (!Result) return;
    *Result = nullptr;
    ToHost([&](IFlashDriverEvents* host) { host->GetDataDir(Result); });
  }
  void ReadInt(BSTR Name, int32_t* Value) override {
    // Settings go nowhere without a host sink or an active record, scripts included.
    if (!Value || !m_hostSink || !m_activeRec) return;
    if (m_activeRec->Kind == kModuleDriver)
      return ToHost([&](IFlashDriverEvents* host) { host->ReadInt(Name, Value); });
    // A script reads from section PARAMSET of its own store. The current *Value is the default, so
    // a missing key leaves it unchanged.
    ComGuardVoid("ReadInt", [&] { *Value = m_activeRec->Store->ReadValue("PARAMSET", BstrToUtf8(Name), *Value).AsInteger(); });
  }
  void ReadStr(BSTR Name, BSTR* Value) override {
    if (!Value || !m_hostSink || !m_activeRec) return;
    if (m_activeRec->Kind == kModuleDriver)
      return ToHost([&](IFlashDriverEvents* host) { host->ReadStr(Name, Value); });
    ComGuardVoid("ReadStr", [&] {
      std::string text =
          m_activeRec->Store->ReadValue("PARAMSET", BstrToUtf8(Name), BstrToUtf8(*Value)).AsString();
      // The new string is made before the old one is freed, so a failed conversion leaves *Value
      // as it was.
      BSTR fresh = BstrFromUtf8(text);
      SysFreeString(*Value);
      *Value = fresh;
    });
  }
  void WriteInt(BSTR Name, int32_t* Value) override {
    if (!Value || !m_hostSink || !m_activeRec) return;
    if (m_activeRec->Kind == kModuleDriver)
      return ToHost([&](IFlashDriverEvents* host) { host->WriteInt(Name, Value); });
    ComGuardVoid("WriteInt", [&] { m_activeRec->Store->WriteValue("PARAMSET", BstrToUtf8(Name), *Value); });
  }
  void WriteStr(BSTR Name, BSTR Value) override {
    if (!m_hostSink || !m_activeRec) return;
    if (m_activeRec->Kind == kModuleDriver)
      return ToHost([&](IFlashDriverEvents* host) { host->WriteStr(Name, Value); });
    ComGuardVoid("WriteStr", [&] { m_activeRec->Store->WriteValue("PARAMSET", BstrToUtf8(Name), BstrToUtf8(Value)); });
  }

 protected:
  // Deactivate runs first so the active driver saves its settings while its record and sink are
  // still there.
  ~TFlashDrivers() override {
    // Keeps the count above zero while drivers still call back during the shutdown.
    AddRef();
    Deactivate();
    ClearDrivers();
  }

 private:
  // Both interfaces derive from IUnknown, so one base is picked explicitly to get a single
  // identity.
  IUnknown* OwnUnknown() { return static_cast<IFlashDrivers*>(this); }
  // Counts calls through every proxy, including proxies the host still holds; the shared count
  // outlives this object.
  bool Busy() const { return *m_calls > 0; }

  template <class F>
  void ToHost(F&& call) {
    // Holds its own reference, so the host can disconnect itself during the call without being
    // released under it.
    ComPtr<IFlashDriverEvents> host = m_hostSink;
    if (!host) return;
    ComCall("host", [&] { call(host.Get()); });
  }

  void HostLog(const std::string& text, int32_t color) {
    WideString w(text);
    Log(w.Get(), color);
  }

  // Empty when the host has no data folder; scripts are then not scanned.
  std::string ConfigDir() {
    const std::string dir = IniConfigDir(m_ini.Get());
    return dir.empty() ? dir : IncludeTrailingBackslash(dir);
  }

  TFlashDriverRec* FindByName(const std::string& name) {
    for (auto& rec : m_records)
      if (rec->DisplayName == name) return rec.get();
    return nullptr;
  }
  TFlashDriverRec* FindByFileName(const std::string& fileName) {
    for (auto& rec : m_records)
      if (rec->Kind == kModuleDriver && BaseNameOf(rec->Path) == fileName) return rec.get();
    return nullptr;
  }

  // Plug-ins first, then scripts; each failing file is reported and left out.
  void ScanDrivers() {
    // Plug-ins are added first so that each script's FindByFileName can see the libraries loaded
    // before it.
    for (const std::string& name : ListDriverFiles(m_moduleDir, "*.flx")) {
      auto rec = std::make_unique<TFlashDriverRec>();
      rec->Kind = kModuleDriver;
      rec->Path = m_moduleDir + name;
      m_records.push_back(std::move(rec));
    }
    if (std::string configDir = ConfigDir(); !configDir.empty()) {
      for (const std::string& name : ListDriverFiles(configDir, "*.fls")) {
        auto rec = std::make_unique<TFlashDriverRec>();
        rec->Kind = kDriverScript;
        rec->Path = configDir + name;
        m_records.push_back(std::move(rec));
      }
    }
    for (size_t i = 0; i < m_records.size();) {
      TFlashDriverRec& rec = *m_records[i];
      // The index is the record's current position, after earlier failures have been erased, and
      // LoadScript uses it for a default name.
      bool ok = rec.Kind == kModuleDriver ? LoadModule(rec) : LoadScript(rec, i);
      if (ok) {
        ++i;
        continue;
      }
      // A failed record is released and erased without advancing i, so the next record moves into
      // the same slot.
      ReleaseDriverRecord(rec);
      m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  bool LoadModule(TFlashDriverRec& rec) {
    auto module = std::make_shared<TFlxModule>();
    if (!module->Lib.Open(rec.Path)) {
      HostLog("\r\nFLX>Could not load FLX driver " + rec.Path, clRed);
      return false;
    }
    module->Entry = reinterpret_cast<TFlxInterfaceProc>(module->Lib.Symbol(FlxInterfaceName));
    if (!module->Entry) {
      HostLog("\r\nFLX>Signature of FLX driver is wrong!", clRed);
      return false;
    }
    // A throwaway object, used only to ask for the display name.
    ComPtr<IFlashDriver> driver = NewRawDriver(*module);
    if (!driver) {
      HostLog("\r\nFLX>Could not retreive FLX driver interface!", clRed);
      return false;
    }
    WideString name;
    {
      TCallScope s(m_calls);
      driver->GetName(name.Out());
      // Released inside the scope, because the release runs plug-in code, and while module is
      // still held, so the library outlives it.
      driver = nullptr;
    }
    rec.DisplayName = ListableName(name.Utf8());
    rec.Module = std::move(module);
    return true;
  }

  // A fresh driver object from the library's entry; null for a failing entry, also
  // for one that answers success without an object.
  ComPtr<IFlashDriver> NewRawDriver(const TFlxModule& module) {
    TCallScope s(m_calls);
    ComPtr<IFlashDriver> driver;
    // Whatever a failing entry put in the slot is dropped.
    if (module.Entry(driver.Put()) != 0) driver = nullptr;
    return driver;
  }

  bool LoadScript(TFlashDriverRec& rec, size_t index) {
    auto store = std::make_unique<TReginiObj>();
    if (store->LoadFromFile(rec.Path) != 0) {
      HostLog("\r\nFLS>Could not load FLS driver script! " + rec.Path, clRed);
      return false;
    }
    // The plug-in named by CONFIG/Driver must already be loaded; the script shares that plug-in's
    // module.
    const TFlashDriverRec* module = FindByFileName(store->ReadValue("CONFIG", "Driver", "").AsString());
    if (!module) {
      HostLog("\r\nFLS>Infalid driver specified! " + rec.Path, clRed);
      return false;
    }
    rec.Module = module->Module;
    rec.DisplayName = ListableName(
        store->ReadValue("CONFIG", "Dispname", FormatEx("<undefined%0.2d>", index)).AsString());
    rec.Store = std::move(store);
    return true;
  }

  void ReleaseDriverRecord(TFlashDriverRec& rec) {
    if (rec.Store) {
      // Writes back the PARAMSET values that WriteInt and WriteStr changed. A record whose load
      // failed has no Store, so it writes nothing.
      rec.Store->SaveToFile(rec.Path);  // a script that cannot be written back is lost
      rec.Store.reset();
    }
    rec.Module.reset();
  }

  // Scripts stand behind their plug-ins, so they are written back before any library goes.
  void ClearDrivers() {
    // Scripts were appended after the plug-ins, so releasing from the back writes the scripts
    // first.
    while (!m_records.empty()) {
      ReleaseDriverRecord(*m_records.back());
      m_records.pop_back();
    }
  }

  void Activate(const std::string& name) {
    TFlashDriverRec* rec = FindByName(name);
    if (!rec) return;
    // Set before the entry check so that the Deactivate below clears it again.
    m_activeRec = rec;
    if (!rec->Module || !rec->Module->Entry) return Deactivate();
    ComPtr<IFlashDriver> raw = NewRawDriver(*rec->Module);
    if (!raw) return Deactivate();
    m_activeDriver = ComPtr<IFlashDriver>(new TDriverProxy(std::move(raw), rec->Module, m_calls));
    // The manager becomes the sink, so every settings call comes back to ReadInt and the others.
    // LoadConfig runs after m_activeRec is set so those calls reach the right store.
    m_activeDriver->Advise(OwnUnknown(), 1);
    m_activeDriver->LoadConfig();
  }

  void Deactivate() {
    if (m_activeDriver) {
      // Saves while the sink and m_activeRec are still set; after the disconnect, writes would go
      // nowhere.
      m_activeDriver->SaveConfig();
      m_activeDriver->Advise(OwnUnknown(), 0);
    }
    m_activeRec = nullptr;
    m_activeDriver = nullptr;
  }

  int32_t DoCreateScript(const std::string& displayName) {
    // A script is made from the active driver, so something must be active.
    if (!m_ini || !m_activeDriver) return E_UNEXPECTED;
    if (FindByName(displayName) || !UsableDisplayName(displayName)) return E_INVALIDARG;
    if (IniConfigDir(m_ini.Get()).empty()) return E_ACCESSDENIED;  // no data folder to keep it in
    // A script cannot be based on another script, only on a plug-in.
    if (m_activeRec->Kind == kDriverScript) return E_ABORT;
    const std::string moduleFile = BaseNameOf(m_activeRec->Path);
    // Everything is written back and unloaded, then rescanned, so the new file shows up as a
    // record. No driver is active afterwards.
    Deactivate();
    ClearDrivers();
    TReginiObj store;
    store.WriteValue("CONFIG", "Dispname", displayName);
    store.WriteValue("CONFIG", "Driver", moduleFile);
    const std::string stem = std::filesystem::path(moduleFile).stem().string();
    // The file is named after the plug-in's file stem, made unique in the data folder. The result
    // of the save is what the caller gets back.
    const HRESULT saved = store.SaveToFile(UniqueFileName(IniConfigDir(m_ini.Get()), stem, ".fls"));
    ScanDrivers();
    return saved;
  }

  int32_t DoDeleteScript(const std::string& name) {
    const TFlashDriverRec* rec = FindByName(name);
    if (!rec || rec->Kind != kDriverScript) return E_INVALIDARG;
    // Copied because ClearDrivers frees the record that rec points into.
    const std::string path = rec->Path;
    Deactivate();
    ClearDrivers();
    std::error_code ec;
    // A file that is already gone counts as not deleted, and the result is 1.
    const bool deleted = std::filesystem::remove(path, ec) && !ec;
    ScanDrivers();
    return deleted ? 0 : 1;
  }

  const std::string m_moduleDir;
  ComPtr<IIniFileManager> m_ini;
  ComPtr<IFlashDriverEvents> m_hostSink;
  std::vector<std::unique_ptr<TFlashDriverRec>> m_records;
  // Points into m_records, so every path that clears the records calls Deactivate first.
  TFlashDriverRec* m_activeRec = nullptr;
  ComPtr<IFlashDriver> m_activeDriver;
  // Shared with every proxy, which keeps counting against this int.
  TCallCount m_calls = std::make_shared<int>(0);
};

}  // namespace

HRESULT NewFlashDriversFrom(std::string_view ModuleDir, IIniFileManager* IniFile,
                            IFlashDriverEvents* HostSink, IFlashDrivers** Drivers) {
  // The slot is cleared before anything can fail, so a failure never leaves an old pointer behind.
  if (!Drivers) return E_POINTER;
  *Drivers = nullptr;
  try {
    ComPtr<IFlashDrivers> d(new TFlashDrivers(std::string(ModuleDir), IniFile, HostSink));
    *Drivers = d.Detach();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT NewFlashDrivers(IIniFileManager* IniFile, IFlashDriverEvents* HostSink,
                        IFlashDrivers** Drivers) {
  return NewFlashDriversFrom(ExePath(), IniFile, HostSink, Drivers);
}

std::string DriverParamSection(std::string_view FileName) {
  // The section keeps the file name exactly as given, so the same driver file always maps to the
  // same section.
  return "PARAMSET" + std::string(FileName);
}

namespace {
// The active driver's parameter section, or false when no driver is active.
bool ActiveParamSection(IFlashDrivers* drivers, WideString& section) {
  if (!drivers) return false;
  ComPtr<IFlashDriver> driver;
  // Asks the manager rather than a stored pointer, so the section always follows the driver
  // selected at that moment.
  drivers->GetActiveDriver(driver.Put());
  if (!driver) return false;
  WideString file;
  driver->GetFileName(file.Out());
  section = WideString(DriverParamSection(file.Utf8()));
  return true;
}
}  // namespace

void ReadDriverParamInt(IIniFileReadAccs* Ini, IFlashDrivers* Drivers, BSTR Name, int32_t* Value) {
  WideString section;
  if (!Ini || !Value || !ActiveParamSection(Drivers, section)) return;
  // *Value serves as the default, and it is replaced only when the read succeeds.
  int32_t stored = *Value;
  if (SUCCEEDED(Ini->ReadIntegerByKey(section.Get(), Name, *Value, &stored))) *Value = stored;
}

void ReadDriverParamStr(IIniFileReadAccs* Ini, IFlashDrivers* Drivers, BSTR Name, BSTR* Value) {
  WideString section;
  if (!Ini || !Value || !ActiveParamSection(Drivers, section)) return;
  WideString stored;
  // On failure *Value keeps its old string. On success the old one is freed and the read one is
  // handed over.
  if (FAILED(Ini->ReadStringByKey(section.Get(), Name, *Value, stored.Out()))) return;
  SysFreeString(*Value);
  *Value = stored.Detach();
}

void WriteDriverParamInt(IIniFileReadWriteAccs* Ini, IFlashDrivers* Drivers, BSTR Name, int32_t Value) {
  WideString section;
  // With no active driver, or no Ini, nothing is written.
  if (Ini && ActiveParamSection(Drivers, section)) Ini->WriteIntegerByKey(section.Get(), Name, Value);
}

void WriteDriverParamStr(IIniFileReadWriteAccs* Ini, IFlashDrivers* Drivers, BSTR Name, BSTR Value) {
  WideString section;
  if (Ini && ActiveParamSection(Drivers, section)) Ini->WriteStringByKey(section.Get(), Name, Value);
}
