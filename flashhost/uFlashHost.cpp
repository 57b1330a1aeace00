/*
 * Gives window code UTF-8 and string-list wrappers over the driver manager and its drivers, the
 * host's event sink, and the words shown after a failed flash. Each wrapper converts texts through
 * WideString, calls one interface method and hands back its result. When the manager or driver
 * pointer is null it answers 1, 0, false, null or an empty value instead. TFlashHostEvents passes
 * every incoming event, in UTF-8, to a pure virtual hook inside ComGuardVoid, so a host failure
 * goes to m_report and not back to the driver. FlashFailureOf pairs a failed Flash result with the
 * kind the driver reports through IFlashFailure.
 */
#include "uFlashHost.h"

#include "WideString.h"

// The manager sends all names as one text split by CR LF: "A", CR LF, "B" gives {"A", "B"}. A
// trailing separator adds no empty entry, because pos then equals the size; two separators in a
// row keep an empty entry between them.
std::vector<std::string> DriverNames(IFlashDrivers* Drivers) {
  std::vector<std::string> names;
  WideString text;
  if (!Drivers || Drivers->GetDriverNames(text.Out()) != 0) return names;
  const std::string all = text.Utf8();
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    names.push_back(all.substr(pos, end - pos));
    // Skips both separator characters. On the last entry pos goes past the end, which also ends
    // the loop.
    pos = end + 2;
  }
  return names;
}

int32_t SelectDriverByName(IFlashDrivers* Drivers, std::string_view Name) {
  return Drivers ? Drivers->SelectDriver(WideString(Name).Get()) : 1;
}

bool DriverListed(IFlashDrivers* Drivers, std::string_view Name) {
  return Drivers && Drivers->FindDriver(WideString(Name).Get()) == 0;
}

int32_t CreateDriverScript(IFlashDrivers* Drivers, std::string_view DisplayName) {
  return Drivers ? Drivers->CreateScript(WideString(DisplayName).Get()) : 1;
}

int32_t DeleteDriverScript(IFlashDrivers* Drivers, std::string_view Name) {
  return Drivers ? Drivers->DeleteScript(WideString(Name).Get()) : 1;
}

// Example: with three names, Stored and Index 3 gives 0. With Stored false, the list {"ISP
// serial/parallel Flasher", "Standard Tarvo Flasher"} gives 1, the first entry equal to
// kStandardDriverName.
int StartDriverIndex(const std::vector<std::string>& Names, bool Stored, int32_t Index) {
  const int count = static_cast<int>(Names.size());
  if (Stored) return Index >= 0 && Index < count ? Index : 0;
  for (int i = 0; i < count; ++i)
    if (Names[static_cast<size_t>(i)] == kStandardDriverName) return i;
  return 0;
}

ComPtr<IFlashDriver> ActiveDriverOf(IFlashDrivers* Drivers) {
  ComPtr<IFlashDriver> d;
  // The result of GetActiveDriver is not checked: the pointer starts null, and whatever the
  // manager put into it is returned.
  if (Drivers) Drivers->GetActiveDriver(d.Put());
  return d;
}

int32_t ActiveCapabilitiesOf(IFlashDrivers* Drivers) {
  ComPtr<IFlashDriver> d = ActiveDriverOf(Drivers);
  return d ? d->GetCapabilities() : 0;
}

std::string DriverName(IFlashDriver* Driver) { return Utf8Of(Driver, &IFlashDriver::GetName); }
std::string DriverDescription(IFlashDriver* Driver) { return Utf8Of(Driver, &IFlashDriver::GetDescription); }
std::string DriverFileName(IFlashDriver* Driver) { return Utf8Of(Driver, &IFlashDriver::GetFileName); }

namespace {
std::string g_lastFlashDriver;  // the user-interface thread's, as every flash is
}  // namespace

int32_t DriverFlash(IFlashDriver* Driver, std::string_view FileName, bool Differential) {
  if (!Driver) return 1;
  // The name is noted before Flash runs, so LastFlashDriverName already names this driver while
  // its flash is under way. A null driver returns earlier and keeps the previous name.
  g_lastFlashDriver = DriverName(Driver);
  return Driver->Flash(WideString(FileName).Get(), Differential ? 1 : 0);
}

std::string LastFlashDriverName() { return g_lastFlashDriver; }

int32_t DriverFileInfo(IFlashDriver* Driver, std::string_view FileName) {
  return Driver ? Driver->FileInfo(WideString(FileName).Get()) : 1;
}

// ---------------------------------------------------------------------------------------
// The host's sink

void TFlashHostEvents::Log(BSTR Text, int32_t Color) {
  ComGuardVoid("Log", [&] { HostLog(BstrToUtf8(Text), Color); }, m_report);
}

void TFlashHostEvents::Status(BSTR Text) {
  ComGuardVoid("Status", [&] { HostStatus(BstrToUtf8(Text)); }, m_report);
}

void TFlashHostEvents::Progress(int32_t Percent) {
  ComGuardVoid("Progress", [&] { HostProgress(Percent); }, m_report);
}

void TFlashHostEvents::ProcessMessages() {
  ComGuardVoid("ProcessMessages", [&] { HostProcessMessages(); }, m_report);
}

void TFlashHostEvents::GetDataDir(BSTR* Result) {
  // A null slot returns at once. Otherwise *Result is cleared before the guarded call, so a host
  // failure or an empty data folder hands the driver a null BSTR.
  if (!Result) return;
  *Result = nullptr;
  ComGuardVoid("GetDataDir", [&] {
    const std::string dir = HostDataDir();
    if (!dir.empty()) *Result = BstrFromUtf8(dir);
  }, m_report);
}

std::string TFlashHostEvents::HostDataDir() {
  // The folder comes from the settings object only when it also offers IIniFileManager; otherwise
  // the text is empty.
  ComPtr<IIniFileManager> manager = ComPtr<IIniFileManager>::QueryFrom(HostSettings());
  return manager ? IniDataDir(manager.Get()) : std::string();
}

void TFlashHostEvents::ReadInt(BSTR Name, int32_t* Value) {
  // Both hooks are asked again on every call, and the BSTR name goes on as received.
  ComGuardVoid("ReadInt", [&] { ReadDriverParamInt(HostSettings(), HostDrivers(), Name, Value); }, m_report);
}

void TFlashHostEvents::ReadStr(BSTR Name, BSTR* Value) {
  ComGuardVoid("ReadStr", [&] { ReadDriverParamStr(HostSettings(), HostDrivers(), Name, Value); }, m_report);
}

void TFlashHostEvents::WriteInt(BSTR Name, int32_t* Value) {
  ComGuardVoid("WriteInt", [&] {
    // A null Value pointer stores nothing.
    if (Value) WriteDriverParamInt(HostSettings(), HostDrivers(), Name, *Value);
  }, m_report);
}

void TFlashHostEvents::WriteStr(BSTR Name, BSTR Value) {
  ComGuardVoid("WriteStr", [&] { WriteDriverParamStr(HostSettings(), HostDrivers(), Name, Value); }, m_report);
}

// ---------------------------------------------------------------------------------------
// After a failed flash

int32_t FlashFailureKindOf(IFlashDriver* Driver) {
  // A driver without IFlashFailure gives a null pointer here, and so does a null driver, as the
  // tests show; either way the answer is frNone.
  const ComPtr<IFlashFailure> f = ComPtr<IFlashFailure>::QueryFrom(Driver);
  return f ? f->LastFailure() : frNone;
}

TFlashFailure FlashFailureOf(int32_t Result, int32_t Kind, std::string_view Left) {
  // Only zero counts as success. Any other Result, 1 or E_FAIL alike, takes its words from Kind
  // alone.
  if (Result == 0) return {};
  struct TText {
    int32_t Kind;
    const char* Log;
    const char* Status;
  };
  // What a user can do about each kind of failure that a driver tells apart.
  static constexpr TText kTexts[] = {
      {frNoPort,
       "Nothing was flashed: the flash driver has no port to use. Choose the port in \"Flash configuration...\", "
       "then flash again.",
       "Flash failed: no port chosen"},
      {frPortNotOpened,
       "Nothing was flashed: the port did not open (the reason is above). Check that the adapter is plugged in and "
       "that no other program uses the port, then flash again.",
       "Flash failed: the port did not open"},
      {frNoFile, "Nothing was flashed: the flash file does not exist. Choose the HEX file, then flash again.",
       "Flash failed: no such file"},
      {frBadFile,
       "Nothing was flashed: the file holds no program that the driver can send (the reason is above). Build the "
       "program again or choose another file.",
       "Flash failed: the file cannot be sent"},
      {frNoAnswer,
       "Nothing was flashed: the device did not answer. Check the cable and the power, switch the device on, then "
       "flash again.",
       "Flash failed: no answer from the device"},
      {frUnknownChip,
       "Nothing was flashed: the driver does not know this chip (its signature is above). Check the dongle's wiring "
       "and that the chip is an AVR, then flash again.",
       "Flash failed: unknown chip"},
      {frTransferBroken,
       "The flash did not complete: the device does not hold the whole program. Check the cable and the power, then "
       "flash again.",
       "Flash failed: the device holds part of the program"},
      {frVerifyFailed,
       "The flash did not complete: the verify found that the device does not hold the program of the file. Check "
       "the cable and the power, then flash again.",
       "Flash failed: the verify found differences"},
      {frCancelled,
       "The flash was broken off: the device may hold only part of the program. Flash again before you use it.",
       "Flash broken off"},
      {frCancelledUnwritten, "The flash was broken off before anything was written: the device keeps the program it had.",
       "Flash broken off: nothing written"},
  };
  // The general words, kept when Kind matches no entry: frNone, 99 and -1 all end here.
  TText text{frNone,
             "The flash failed (the lines above tell why): the device may hold only part of the program. Mend the "
             "fault, then flash again.",
             "Flash failed"};
  // Each kind appears once in the table, so at most one entry replaces the general words.
  for (const TText& t : kTexts)
    if (t.Kind == Kind) text = t;
  // The log text starts with CR LF so that it begins a fresh line after whatever the driver logged
  // last.
  TFlashFailure f{std::string("\r\n") + text.Log, text.Status};
  // Example: frNoAnswer with Left "TARVO ready" gives the status "Flash failed: no answer from the
  // device; TARVO ready".
  if (!Left.empty()) f.Status += "; " + std::string(Left);
  return f;
}

TFlashFailure FlashFailureOf(IFlashDriver* Driver, int32_t Result, std::string_view Left) {
  // The driver is asked for its kind only after a failure, so a success makes no call on it.
  return FlashFailureOf(Result, Result == 0 ? frNone : FlashFailureKindOf(Driver), Left);
}
