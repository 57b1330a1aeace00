/*
 * Implements the test kit. TRecordingHost turns each call-back a driver makes into a TEvent or a
 * Calls line and serves settings from its maps. TKitDriver records every contract call, keeps its
 * settings in Ints and Strs behind parameter accessors, and runs either a scripted flash or a
 * default transcript through the sink. TPluginFile resolves a plug-in's entry, and the shell
 * helpers show what a shared object exports and needs.
 */
#include "FlxTestKit_testutil.h"

#include <algorithm>

#include "TestSupport_testutil.h"

#include "WideString.h"

namespace flxkit {

std::ostream& operator<<(std::ostream& os, const TEvent& e) {
  std::string t;
  // CR and LF print as \r and \n, so a failing expectation shows the event on one line.
  for (char c : e.Text) t += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return os << e.Kind << "(\"" << t << "\", " << e.Value << ")";
}

TEvent Log(std::string text, int32_t color) { return {'L', std::move(text), color}; }

// ---- the recording host

void TRecordingHost::Log(BSTR Text, int32_t Color) { Events.push_back({'L', BstrToUtf8(Text), Color}); }
void TRecordingHost::Status(BSTR Text) { Events.push_back({'S', BstrToUtf8(Text), 0}); }
void TRecordingHost::Progress(int32_t Percent) { Events.push_back({'P', "", Percent}); }
void TRecordingHost::ProcessMessages() {
  ++Pumps;
  if (OnPump) OnPump();
}
void TRecordingHost::GetDataDir(BSTR* Result) { *Result = BstrFromUtf8(DataDir); }

void TRecordingHost::ReadInt(BSTR Name, int32_t* Value) {
  if (!Value) return;
  const std::string key = BstrToUtf8(Name);
  // The value recorded is the driver's default, before the store may replace it.
  Calls.push_back("ReadInt " + key + "=" + std::to_string(*Value));
  StoreReadInt(key, Name, *Value);
}
void TRecordingHost::ReadStr(BSTR Name, BSTR* Value) {
  if (!Value) return;
  const std::string key = BstrToUtf8(Name);
  std::string v = BstrToUtf8(*Value);
  Calls.push_back("ReadStr " + key + "=" + v);
  StoreReadStr(key, Name, v);
  // The new string is built before the old one is freed. The caller's string is replaced even when
  // no stored value applies.
  BSTR fresh = BstrFromUtf8(v);
  SysFreeString(*Value);
  *Value = fresh;
}
void TRecordingHost::WriteInt(BSTR Name, int32_t* Value) {
  if (!Value) return;
  const std::string key = BstrToUtf8(Name);
  Calls.push_back("WriteInt " + key + "=" + std::to_string(*Value));
  StoreWriteInt(key, Name, *Value);
}
void TRecordingHost::WriteStr(BSTR Name, BSTR Value) {
  const std::string key = BstrToUtf8(Name);
  const std::string v = BstrToUtf8(Value);
  Calls.push_back("WriteStr " + key + "=" + v);
  StoreWriteStr(key, Name, v);
}

void TRecordingHost::StoreReadInt(const std::string& Name, BSTR, int32_t& Value) {
  // A missing name leaves Value at the driver's default.
  if (auto it = Ints.find(Name); it != Ints.end()) Value = it->second;
}
void TRecordingHost::StoreReadStr(const std::string& Name, BSTR, std::string& Value) {
  if (auto it = Strs.find(Name); it != Strs.end()) Value = it->second;
}
void TRecordingHost::StoreWriteInt(const std::string& Name, BSTR, int32_t Value) { Ints[Name] = Value; }
void TRecordingHost::StoreWriteStr(const std::string& Name, BSTR, const std::string& Value) { Strs[Name] = Value; }

std::vector<TEvent> TRecordingHost::Of(char kind) const {
  std::vector<TEvent> r;
  for (const auto& e : Events)
    if (e.Kind == kind) r.push_back(e);
  return r;
}
std::vector<TEvent> TRecordingHost::Logs() const { return Of('L'); }
std::vector<std::string> TRecordingHost::Statuses() const {
  std::vector<std::string> r;
  for (const auto& e : Events)
    if (e.Kind == 'S') r.push_back(e.Text);
  return r;
}
std::vector<int32_t> TRecordingHost::Progresses() const {
  std::vector<int32_t> r;
  for (const auto& e : Events)
    if (e.Kind == 'P') r.push_back(e.Value);
  return r;
}
std::string TRecordingHost::LogText() const {
  std::string s;
  for (const auto& e : Events)
    if (e.Kind == 'L') s += e.Text;
  return s;
}
std::vector<std::string> TRecordingHost::ParamNames() const {
  std::vector<std::string> r;
  // Cuts at the first '=', so "ReadStr Port=a=b" gives "ReadStr Port".
  for (const std::string& c : Calls) r.push_back(c.substr(0, c.find('=')));
  return r;
}

// ---- the scriptable driver

TKitDriver::TKitDriver(std::string Name, std::string Description, int32_t Caps)
    : TFlashDriverBase(std::move(Name), std::move(Description), Caps) {
  OfferFailureKind(false);
}

TKitDriver::~TKitDriver() {
  if (OnDestroy) OnDestroy();
}

void TKitDriver::Record(const std::string& Call) {
  Calls.push_back(Call);
  if (OnCall) OnCall(Call);
}

void TKitDriver::AddInteger(const std::string& Key, int32_t Default, std::string Caption, int32_t Min, int32_t Max,
                            std::string Hint) {
  Ints[Key] = Default;
  m_keys.push_back(Key);
  // The accessors refer to Ints[Key]. References to std::map elements stay valid across later
  // inserts, so adding more settings does not break them.
  AddParam(IntegerParam(Key, Ints[Key], Default, std::move(Caption), std::move(Hint), Min, Max));
}

void TKitDriver::AddText(const std::string& Key, std::string Default, std::string Caption) {
  Strs[Key] = Default;
  m_keys.push_back(Key);
  TDriverParam p;
  p.Key = Key;
  p.Store = TDriverParam::psStr;
  p.DefaultStr = std::move(Default);
  // Looks the key up on each access, capturing this and a copy of Key.
  p.GetStr = [this, Key] { return Strs[Key]; };
  p.SetStr = [this, Key](const std::string& v) { Strs[Key] = v; };
  p.Kind = ekText;
  p.Caption = std::move(Caption);
  AddParam(std::move(p));
}

std::string TKitDriver::Values() const {
  std::string out;
  for (const std::string& k : m_keys) {
    if (!out.empty()) out += ' ';
    // A key present in both maps shows only its integer.
    if (auto i = Ints.find(k); i != Ints.end())
      out += k + "=" + std::to_string(i->second);
    else if (auto s = Strs.find(k); s != Strs.end())
      out += k + "=" + s->second;
  }
  return out;
}

int32_t TKitDriver::Advise(IUnknown* Sink, uint8_t Connect) {
  Record(std::string("Advise ") + (Connect ? "1" : "0"));
  return TFlashDriverBase::Advise(Sink, Connect);
}

void TKitDriver::GetName(BSTR* Result) {
  if (RecordGetName) Record("GetName");
  TFlashDriverBase::GetName(Result);
}

void TKitDriver::GetFileName(BSTR* Result) {
  if (FileName.empty())
    TFlashDriverBase::GetFileName(Result);
  else
    ReturnText(Result, FileName);
}

int32_t TKitDriver::Flash(BSTR File, uint8_t Differential) {
  LastFile = BstrToUtf8(File);
  Record("Flash " + LastFile + " " + std::to_string(Differential));
  ++Flashes;
  ++Running;
  Cancelled = false;
  ForgetFailure();
  if (FlashScript) {
    // Running drops once the script returns; Cancelled is not consulted, so the script's result
    // stands.
    const int32_t r = FlashScript(*this, LastFile, Differential != 0);
    --Running;
    return r;
  }
  LogText("\r\nflashing", 0);
  PumpMessages();
  if (OnFlash) OnFlash(*this);
  PumpMessages();
  // Cancelled can only have been set by Cancel during this call, for example from OnFlash or a
  // pump, and it turns the result into E_ABORT.
  LogText(Cancelled ? "\r\ncancelled" : "\r\ndone", Cancelled ? 0x0000FF : 0x008000);
  --Running;
  return Cancelled ? E_ABORT : 0;
}

int32_t TKitDriver::Cancel() {
  Record("Cancel");
  // Outside a Flash, Cancel only records itself.
  if (Running) Cancelled = true;
  return 0;
}

int32_t TKitDriver::FileInfo(BSTR File) {
  Record("FileInfo " + BstrToUtf8(File));
  return File && SysStringLen(File) ? 0 : E_INVALIDARG;
}

void TKitDriver::LoadConfig() {
  // The base would do nothing without a sink, so this is recorded as its own line instead.
  if (!Sink()) return Record("LoadConfig without sink");
  TFlashDriverBase::LoadConfig();
  // Recorded after loading, so the line shows the values read from the host.
  Record("LoadConfig " + Values());
}

void TKitDriver::SaveConfig() {
  if (!Sink()) return Record("SaveConfig without sink");
  // Recorded before saving, so the line shows the values about to be written.
  Record("SaveConfig " + Values());
  TFlashDriverBase::SaveConfig();
}

int32_t TKitDriver::SetParam(const TConfigElem* Elem) {
  const int32_t r = TFlashDriverBase::SetParam(Elem);
  if (Elem) Record("SetParam " + std::to_string(Elem->Index) + " " + Values());
  return r;
}

TPluginFile::TPluginFile(const std::string& Path) {
  if (m_lib.Open(Path)) m_entry = reinterpret_cast<TFlxInterfaceProc>(m_lib.Symbol(FlxInterfaceName));
  // Either Open failed, or the library opened without the entry symbol; m_error stays empty only
  // when both worked.
  if (!m_lib.IsOpen())
    m_error = m_lib.Error();
  else if (!m_entry)
    m_error = "no " + std::string(FlxInterfaceName);
}

ComPtr<IFlashDriver> TPluginFile::Create() {
  ComPtr<IFlashDriver> d;
  // A non-zero entry result discards any driver it stored.
  if (m_entry && m_entry(d.Put()) != 0) d = nullptr;
  return d;
}

std::vector<std::string> ExportedSymbols(const std::string& File) {
  const std::string out = ShellOutput("nm -D --defined-only '" + File + "'");
  std::vector<std::string> names;
  for (size_t pos = 0; pos < out.size();) {
    // The last line may lack a newline, in which case it ends at the end of the output.
    const size_t nl = std::min(out.find('\n', pos), out.size());
    const std::string line = out.substr(pos, nl - pos);
    // Takes the last space-separated field of each nm line, the symbol name.
    if (!line.empty()) names.push_back(line.substr(line.rfind(' ') + 1));
    pos = nl + 1;
  }
  return names;
}

std::string NeededLibraries(const std::string& File) { return ShellOutput("ldd '" + File + "'"); }

}  // namespace flxkit
