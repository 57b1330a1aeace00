/*
 * Implements the settings object that CreateIniFile returns. Values are registered by index with a
 * section, key, type, default and an optional integer range, and are read and written through a
 * TReginiObj store. The store is loaded from the Config folder under the data folder, from a file
 * named after the executable with ".ini". Section and key reads and writes bypass the
 * registrations. Only writes by index call DISPID_IniValueChanged through a TEventMulticasterBase,
 * which listeners reach through the connection point. A file that failed to load or was cut short
 * is renamed to a numbered ".bad" name before the first save, and the destructor saves whatever
 * has not been saved. The free functions at the end wrap BSTR handling for UTF-8 callers.
 */
#include "uIniFile.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FileUtil.h"
#include "uCOMSourceEvt.h"
#include "uKLT.h"
#include "uKLTString.h"
#include "uKLTUserSys.h"
#include "uReginiObj.h"
#include "uVariant.h"

namespace {

// Brace codes of a text stored by index: no line break, separator, quote or other
// character that the file format or a shell would take apart.
const TCharSet& SettingsEscapeSet() {
  // The set covers control codes 0 to 31, eight listed characters and every byte from 127 up.
  // UTF-8 multibyte sequences use only bytes of 128 or more, so any non-ASCII text is stored as
  // brace codes.
  static const TCharSet set = [] {
    TCharSet s;
    for (int c = 0; c <= 31; ++c) s.set(static_cast<size_t>(c));
    for (int c : {34, 38, 39, 59, 94, 96, 123, 125}) s.set(static_cast<size_t>(c));
    for (int c = 127; c <= 255; ++c) s.set(static_cast<size_t>(c));
    return s;
  }();
  return set;
}

// The same set without CR and LF: their brace names are the store's own line-break
// escapes, so the store writes them, and it takes any other "{LF}" for text.
const TCharSet& SettingsEscapeSetWithoutLineBreaks() {
  static const TCharSet set = [] {
    // Writes escape with this reduced set; ReadString undoes codes with the full set.
    TCharSet s = SettingsEscapeSet();
    s.reset('\r');
    s.reset('\n');
    return s;
  }();
  return set;
}

// Registrations keep short texts.
constexpr size_t kMaxShortText = 255;

// One registration, kept at m_regs[Index]. Default is what a read gives when the store has no
// value; Range is checked only by ReadInteger.
struct TIniValueRec {
  int32_t Index = 0;
  uint8_t ValueType = 0;
  std::string Section;
  std::string Key;
  Variant Default;
  TIniRange Range;
};

// A text that is no number is in no range (the plain read makes it 0).
bool InRange(const TCsvField& f, const TIniRange& range) {
  try {
    const int32_t v = f.GetValue().AsInteger();
    // Both ends count: with Min 1 and Max 10, a stored 10 is in range and a stored 11 is not.
    return v >= range.Min && v <= range.Max;
  } catch (...) {
    return false;
  }
}

// A null out pointer gives E_POINTER; otherwise the UTF-8 text becomes a new BSTR.
HRESULT PutText(BSTR* out, std::string_view utf8) {
  if (!out) return E_POINTER;
  *out = BstrFromUtf8(utf8);
  return S_OK;
}

// Every method body turns what escapes it into a result code.
template <class F>
HRESULT Guard(F&& body) noexcept {
  // std::bad_alloc becomes E_OUTOFMEMORY and anything else E_FAIL; noexcept keeps every exception
  // from crossing the interface.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The constructor loads the file. The destructor saves unless the last save succeeded and nothing
// has changed since then.
class TIniFile final
    : public TComObject<IIniFileReadWriteAccs, IConnectionPointContainer, IIniFileRanges, IIniFileStorage> {
 public:
  TIniFile();

  // IIniFileManager
  HRESULT GetDataDir(BSTR* Value) override {
    return Guard([&] { return PutText(Value, m_dataDir); });
  }
  HRESULT GetConfigDir(BSTR* Value) override {
    // Without a data folder the config folder is reported empty, matching the memory-only mode.
    return Guard([&] { return PutText(Value, m_dataDir.empty() ? std::string() : ConfigDir()); });
  }
  HRESULT GetIniFileName(BSTR* Value) override {
    return Guard([&] { return PutText(Value, m_fileName); });
  }
  HRESULT RegisterValue(int32_t Index, uint8_t ValueType, BSTR Section, BSTR Key, const VARIANT& Default) override;
  HRESULT GetValueType(int32_t Index, uint8_t* ValueType) override;
  HRESULT DeleteValue(int32_t Index) override;
  HRESULT DeleteKey(BSTR Section, BSTR Key) override;

  // IIniFileReadAccs
  HRESULT ReadBool(int32_t Index, uint8_t* Value) override;
  HRESULT ReadInteger(int32_t Index, int32_t* Value) override;
  HRESULT ReadFloat(int32_t Index, double* Value) override;
  HRESULT ReadString(int32_t Index, BSTR* Value) override;
  HRESULT ReadStringExpanded(int32_t Index, uint8_t Expand, BSTR* Value) override;
  HRESULT ReadBoolByKey(BSTR Section, BSTR Key, uint8_t Default, uint8_t* Value) override;
  HRESULT ReadIntegerByKey(BSTR Section, BSTR Key, int32_t Default, int32_t* Value) override;
  HRESULT ReadStringByKey(BSTR Section, BSTR Key, BSTR Default, BSTR* Value) override;

  // IIniFileReadWriteAccs
  HRESULT WriteBool(int32_t Index, uint8_t Value) override;
  HRESULT WriteInteger(int32_t Index, int32_t Value) override;
  HRESULT WriteFloat(int32_t Index, double Value) override;
  HRESULT WriteString(int32_t Index, BSTR Value) override;
  HRESULT WriteBoolByKey(BSTR Section, BSTR Key, uint8_t Value) override;
  HRESULT WriteIntegerByKey(BSTR Section, BSTR Key, int32_t Value) override;
  HRESULT WriteStringByKey(BSTR Section, BSTR Key, BSTR Value) override;

  // IIniFileRanges
  HRESULT SetValueRange(int32_t Index, int32_t Min, int32_t Max) override;

  // IIniFileStorage
  HRESULT GetDamagedFile(BSTR* FileName) override {
    return Guard([&] {
      // A failed PutText wins. Otherwise the result is S_OK with the file path when the load found
      // damage, and S_FALSE with empty text when it did not.
      const HRESULT hr = PutText(FileName, m_damaged ? FilePath() : std::string());
      return FAILED(hr) ? hr : m_damaged ? S_OK : S_FALSE;
    });
  }
  HRESULT SaveNow() override {
    return Guard([&] { return Save(); });
  }
  HRESULT GetKeptCopy(BSTR* FileName, uint8_t* CutEndOnly) override {
    return Guard([&] {
      if (!CutEndOnly) return E_POINTER;
      // The kept name follows m_keptNumber, which Save may move on when another process took the
      // chosen name.
      const HRESULT hr = PutText(FileName, m_damaged ? KeptName(m_keptNumber) : std::string());
      *CutEndOnly = m_damaged && m_cutEndOnly;
      return FAILED(hr) ? hr : m_damaged ? S_OK : S_FALSE;
    });
  }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    return Guard([&] { return m_points.EnumConnectionPoints(ppEnum); });
  }
  HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) override {
    return Guard([&] { return m_points.FindConnectionPoint(riid, ppCP); });
  }

 protected:
  ~TIniFile() override;

 private:
  std::string ConfigDir() const { return m_dataDir + "/Config"; }
  std::string FilePath() const { return ConfigDir() + "/" + m_fileName; }
  // The name of the damaged file's copy with the number N; 0 is the first.
  std::string KeptName(int n) const { return FilePath() + (n == 0 ? ".bad" : ".bad." + std::to_string(n)); }
  // The first number from N on whose name nothing has (a dangling link neither).
  int FreeKeptNumber(int n) const;
  // Null for a negative index, an index past the end, or a slot left empty by a gap in
  // registration or by DeleteValue.
  const TIniValueRec* Find(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_regs.size()) return nullptr;
    return m_regs[static_cast<size_t>(index)].get();
  }
  // The registered value through the store's field; 0 for a stored value, 1 for the
  // default, E_INVALIDARG without a registration.
  template <class Get>
  HRESULT ReadByIndex(int32_t index, Get&& get);
  // Uses the same result convention as ReadByIndex, with the default given by the caller instead
  // of a registration.
  template <class Get>
  HRESULT ReadByKey(BSTR section, BSTR key, const Variant& def, Get&& get);
  // Stores the value and tells the listeners about it.
  HRESULT WriteByIndex(int32_t index, const Variant& stored, const VARIANT& event);
  // Stores a value without raising an event: listeners only hear of writes by index.
  HRESULT WriteByKey(BSTR section, BSTR key, const Variant& value);
  // The connection point calls this with each sink that connects or disconnects.
  void ConnectEvent(IUnknown* sink, bool connecting);
  HRESULT Save();
  // A change since the last save that succeeded.
  void Changed() { m_saved = false; }

  TConnectionPoints m_points{static_cast<IConnectionPointContainer*>(this)};
  TEventMulticasterBase* m_multicaster = nullptr;  // kept alive by m_events
  // Holds the multicaster's reference; WriteByIndex fires events through it.
  ComPtr<IDispatch> m_events;
  // A registration's slot number is its index, so the vector may hold null gaps.
  std::vector<std::unique_ptr<TIniValueRec>> m_regs;
  TReginiObj m_store;
  std::string m_dataDir;
  std::string m_fileName;
  // True when the load failed with anything but E_INVALIDARG, or when the file was cut short. It
  // never clears, so GetDamagedFile still reports after the file is renamed.
  bool m_damaged = false;
  bool m_cutEndOnly = false;
  // Stays true until the damaged file has been renamed or is found gone; Save checks it before
  // each write.
  bool m_keepAside = false;
  int m_keptNumber = 0;
  // Cleared by Changed and by a failed save, and set only by a save that succeeded.
  bool m_saved = false;
};

TIniFile::TIniFile() {
  m_points.CreateConnectionPoint(IIniFileEvents::iid, TConnectionKind::ckMulti,
                                 [this](IUnknown* sink, bool connecting) { ConnectEvent(sink, connecting); });
  auto* multicaster = new TEventMulticasterBase(IIniFileEvents::iid);
  // hold counts the new object while it is queried. Once hold goes, m_events keeps it.
  ComPtr<IUnknown> hold(static_cast<IDispatch*>(multicaster));
  m_events = ComPtr<IDispatch>::QueryFrom(multicaster);
  m_multicaster = multicaster;

  m_dataDir = AppDataDir();
  // For an executable "/usr/bin/tool" the file name is "tool.ini".
  m_fileName = std::filesystem::path(ExeName()).filename().replace_extension(".ini").string();
  // Without a data folder (no home folder at all) the settings live in memory only:
  // nothing is written anywhere else, "/Config" least of all.
  if (m_dataDir.empty()) return;
  std::error_code ignored;
  // Errors are ignored here; a missing folder shows up as a failed load or save.
  std::filesystem::create_directories(ConfigDir(), ignored);
  // Missing or unreadable: every read gives its default. A file that is there but
  // cannot be read is moved aside before the first save, so that no hand-edited
  // settings are lost to a slip in the header. A file cut short is kept aside too, but
  // only its cut row is lost: read, a value cut in half (an empty makefile) would spread
  // into what the program writes next.
  m_store.SetLeaveOutCutEnd(true);
  const HRESULT loaded = m_store.LoadFromFile(FilePath());
  // A load that succeeded on a file cut short counts as damage, with only its last row lost.
  m_cutEndOnly = loaded == S_OK && m_store.CutShort();
  // E_INVALIDARG is the one failed load not counted as damage. Any other failure marks the file
  // damaged, with m_cutEndOnly false.
  m_damaged = (loaded != S_OK && loaded != E_INVALIDARG) || m_cutEndOnly;
  m_keepAside = m_damaged;
  // The kept number is chosen now, so GetKeptCopy can name the copy before any save.
  if (m_damaged) m_keptNumber = FreeKeptNumber(0);
}

int TIniFile::FreeKeptNumber(int n) const {
  // With the error_code form, a name whose status cannot be read counts as free instead of
  // throwing.
  std::error_code ignored;
  while (std::filesystem::exists(std::filesystem::symlink_status(KeptName(n), ignored))) ++n;
  return n;
}

HRESULT TIniFile::Save() {
  // Memory-only settings are never written; S_FALSE tells the caller nothing was saved.
  if (m_dataDir.empty()) return S_FALSE;
  // Each save stamps the program version into the MISC section.
  m_store.WriteValue("MISC", "Version", Variant(GetFileVersionStr()));
  if (m_keepAside) {
    // When another process took the name, the loop tries the next free number: if ".bad" exists,
    // FreeKeptNumber(1) tries ".bad.1", then ".bad.2", and so on.
    std::error_code error;
    // A copy made since the start (by another copy of the program) keeps its name too.
    while (!RenameNoReplace(FilePath(), KeptName(m_keptNumber), &error) && error == std::errc::file_exists)
      m_keptNumber = FreeKeptNumber(m_keptNumber + 1);
    // The damaged file stays where it is rather than be overwritten unkept.
    if (error && error != std::errc::no_such_file_or_directory) return E_ACCESSDENIED;
    // Reached when the rename worked or there was no file to move, so later saves write directly.
    m_keepAside = false;
  }
  const HRESULT hr = m_store.SaveToFile(FilePath());
  // A failed save leaves m_saved false, so the destructor tries again.
  m_saved = SUCCEEDED(hr);
  return hr;
}

TIniFile::~TIniFile() {
  // Nothing to do in memory-only mode, or when the last save succeeded and nothing changed since.
  if (m_dataDir.empty() || m_saved) return;
  try {
    if (FAILED(Save()))
      std::fprintf(stderr, "TarvoFlash: the settings could not be saved to %s\n", FilePath().c_str());
  } catch (...) {
    // A failed save loses this run's changes but never the file on disk.
  }
}

void TIniFile::ConnectEvent(IUnknown* sink, bool connecting) {
  // The connection point is created before the multicaster, so a call that comes earlier is
  // ignored.
  if (!m_multicaster) return;
  if (connecting)
    m_multicaster->Advise(sink);
  else
    m_multicaster->Unadvise(sink);
}

HRESULT TIniFile::RegisterValue(int32_t Index, uint8_t ValueType, BSTR Section, BSTR Key, const VARIANT& Default) {
  return Guard([&]() -> HRESULT {
    // The bound also caps how far m_regs can grow, since it is resized to Index + 1.
    if (Index < 0 || Index > IniMaxIndex) return E_INVALIDARG;
    // A default must have a text form: no interfaces, arrays or references.
    if (Default.vt == VT_UNKNOWN || Default.vt == VT_DISPATCH) return E_INVALIDARG;
    Variant def;
    try {
      // VariantFromOle throws EVariantError for types without a text form, and that becomes
      // E_INVALIDARG.
      def = VariantFromOle(Default);
    } catch (const EVariantError&) {
      return E_INVALIDARG;
    }
    auto rec = std::make_unique<TIniValueRec>();
    rec->Index = Index;
    rec->ValueType = ValueType;
    // Section and key are cut to kMaxShortText.
    rec->Section = CutUtf8(BstrToUtf8(Section), kMaxShortText);
    rec->Key = CutUtf8(BstrToUtf8(Key), kMaxShortText);
    rec->Default = std::move(def);
    // The vector only grows. Registering an index again replaces its record and drops any range
    // set before.
    if (m_regs.size() < static_cast<size_t>(Index) + 1) m_regs.resize(static_cast<size_t>(Index) + 1);
    m_regs[static_cast<size_t>(Index)] = std::move(rec);
    return S_OK;
  });
}

HRESULT TIniFile::SetValueRange(int32_t Index, int32_t Min, int32_t Max) {
  const TIniValueRec* found = Find(Index);
  // Min equal to Max is allowed: a range of 5 to 5 admits only 5.
  if (!found || Min > Max) return E_INVALIDARG;
  m_regs[static_cast<size_t>(Index)]->Range = TIniRange{Min, Max};
  return S_OK;
}

HRESULT TIniFile::GetValueType(int32_t Index, uint8_t* ValueType) {
  const TIniValueRec* rec = Find(Index);
  // An unregistered index gives S_FALSE, checked before the null-pointer check.
  if (!rec) return S_FALSE;
  if (!ValueType) return E_POINTER;
  *ValueType = rec->ValueType;
  return S_OK;
}

HRESULT TIniFile::DeleteValue(int32_t Index) {
  return Guard([&]() -> HRESULT {
    const TIniValueRec* rec = Find(Index);
    if (!rec) return E_INVALIDARG;
    // The stored value goes first, then the registration, so later reads by this index give
    // E_INVALIDARG.
    m_store.DeleteKey(rec->Section, rec->Key);
    Changed();
    m_regs[static_cast<size_t>(Index)].reset();
    return S_OK;
  });
}

HRESULT TIniFile::DeleteKey(BSTR Section, BSTR Key) {
  return Guard([&] {
    // No check is made that the key existed; the call always marks a change.
    m_store.DeleteKey(BstrToUtf8(Section), BstrToUtf8(Key));
    Changed();
    return S_OK;
  });
}

template <class Get>
HRESULT TIniFile::ReadByIndex(int32_t index, Get&& get) {
  return Guard([&]() -> HRESULT {
    const TIniValueRec* rec = Find(index);
    if (!rec) return E_INVALIDARG;
    // stored is true only when the store reports 0; the store gives the record's default
    // otherwise.
    int status = 1;
    const TCsvField& field = m_store.ReadValue(rec->Section, rec->Key, rec->Default, &status);
    return get(field, status == 0);
  });
}

template <class Get>
HRESULT TIniFile::ReadByKey(BSTR section, BSTR key, const Variant& def, Get&& get) {
  return Guard([&]() -> HRESULT {
    int status = 1;
    const TCsvField& field = m_store.ReadValue(BstrToUtf8(section), BstrToUtf8(key), def, &status);
    return get(field, status == 0);
  });
}

HRESULT TIniFile::ReadBool(int32_t Index, uint8_t* Value) {
  // Pointer checks come before Guard, so a null Value never reaches the store.
  if (!Value) return E_POINTER;
  return ReadByIndex(Index, [&](const TCsvField& f, bool stored) {
    *Value = f.AsBoolean() ? 1 : 0;
    return stored ? S_OK : S_FALSE;
  });
}

HRESULT TIniFile::ReadInteger(int32_t Index, int32_t* Value) {
  if (!Value) return E_POINTER;
  // When rec is null, ReadByIndex returns E_INVALIDARG before the lambda runs, so rec is never
  // null inside it.
  const TIniValueRec* rec = Find(Index);
  return ReadByIndex(Index, [&](const TCsvField& f, bool stored) {
    // With a range of 0 to 100, a stored 250 gives the default and S_FALSE. The default itself is
    // not checked against the range.
    if (stored && rec->Range.Limits() && !InRange(f, rec->Range)) {
      // What a hand-edited or old file holds outside the range means nothing here.
      TCsvField def;
      def.SetValue(rec->Default);
      *Value = def.AsInteger();
      return S_FALSE;
    }
    *Value = f.AsInteger();
    return stored ? S_OK : S_FALSE;
  });
}

HRESULT TIniFile::ReadFloat(int32_t Index, double* Value) {
  if (!Value) return E_POINTER;
  return ReadByIndex(Index, [&](const TCsvField& f, bool stored) {
    *Value = f.AsFloat();
    return stored ? S_OK : S_FALSE;
  });
}

HRESULT TIniFile::ReadString(int32_t Index, BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  // Brace codes are undone here; the file keeps them.
  return ReadByIndex(Index, [&](const TCsvField& f, bool stored) {
    *Value = BstrFromUtf8(UnescapeChars(f.AsString(), SettingsEscapeSet()));
    return stored ? S_OK : S_FALSE;
  });
}

HRESULT TIniFile::ReadStringExpanded(int32_t Index, uint8_t Expand, BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  return ReadByIndex(Index, [&](const TCsvField& f, bool stored) {
    // Only a stored value counts: without one, Value stays null and the result is S_FALSE.
    if (!stored) return S_FALSE;  // the default is not used here
    std::string text = f.AsString();
    if (Expand) text = ExpandEnvVars(text, true);
    *Value = BstrFromUtf8(text);
    return S_OK;
  });
}

HRESULT TIniFile::ReadBoolByKey(BSTR Section, BSTR Key, uint8_t Default, uint8_t* Value) {
  if (!Value) return E_POINTER;
  // The caller's byte becomes a boolean default: any nonzero value is true.
  return ReadByKey(Section, Key, Variant(Default != 0), [&](const TCsvField& f, bool stored) {
    *Value = f.AsBoolean() ? 1 : 0;
    return stored ? S_OK : S_FALSE;
  });
}

HRESULT TIniFile::ReadIntegerByKey(BSTR Section, BSTR Key, int32_t Default, int32_t* Value) {
  if (!Value) return E_POINTER;
  return ReadByKey(Section, Key, Variant(Default), [&](const TCsvField& f, bool stored) {
    *Value = f.AsInteger();
    return stored ? S_OK : S_FALSE;
  });
}

HRESULT TIniFile::ReadStringByKey(BSTR Section, BSTR Key, BSTR Default, BSTR* Value) {
  if (!Value) return E_POINTER;
  *Value = nullptr;
  // Text by key goes in and out without brace codes, unlike text by index.
  return ReadByKey(Section, Key, Variant(BstrToUtf8(Default)), [&](const TCsvField& f, bool stored) {
    *Value = BstrFromUtf8(f.AsString());
    return stored ? S_OK : S_FALSE;
  });
}

HRESULT TIniFile::WriteByIndex(int32_t index, const Variant& stored, const VARIANT& event) {
  return Guard([&]() -> HRESULT {
    const TIniValueRec* rec = Find(index);
    if (!rec) return E_INVALIDARG;
    // A failed store write returns before Changed and before any event.
    if (const HRESULT hr = m_store.WriteValue(rec->Section, rec->Key, stored); FAILED(hr)) return hr;
    Changed();
    // The event carries the index, then the value as the caller gave it; for text that is the
    // unescaped form.
    const VARIANT args[] = {MakeVariantI4(index), event};
    // The event's result is not used: the multicaster returns S_OK whatever the listeners do.
    InvokeMethod(m_events.Get(), DISPID_IniValueChanged, args);
    return S_OK;
  });
}

HRESULT TIniFile::WriteByKey(BSTR section, BSTR key, const Variant& value) {
  return Guard([&]() -> HRESULT {
    const HRESULT hr = m_store.WriteValue(BstrToUtf8(section), BstrToUtf8(key), value);
    if (SUCCEEDED(hr)) Changed();
    return hr;
  });
}

HRESULT TIniFile::WriteBool(int32_t Index, uint8_t Value) {
  // The store gets a boolean Variant and the listeners a VARIANT boolean.
  return WriteByIndex(Index, Variant(Value != 0), MakeVariantBool(Value != 0));
}

HRESULT TIniFile::WriteInteger(int32_t Index, int32_t Value) {
  return WriteByIndex(Index, Variant(Value), MakeVariantI4(Value));
}

HRESULT TIniFile::WriteFloat(int32_t Index, double Value) {
  return WriteByIndex(Index, Variant(Value), MakeVariantR8(Value));
}

HRESULT TIniFile::WriteString(int32_t Index, BSTR Value) {
  return Guard([&]() -> HRESULT {
    // Listeners get the caller's text, while the store gets its brace-escaped UTF-8. The event's
    // BSTR is cleared after the write.
    VARIANT event = MakeVariantBstr(BstrView(Value));
    const HRESULT hr =
        WriteByIndex(Index, Variant(EscapeChars(BstrToUtf8(Value), SettingsEscapeSetWithoutLineBreaks())), event);
    VariantClear(&event);
    return hr;
  });
}

HRESULT TIniFile::WriteBoolByKey(BSTR Section, BSTR Key, uint8_t Value) {
  return WriteByKey(Section, Key, Variant(Value != 0));
}

HRESULT TIniFile::WriteIntegerByKey(BSTR Section, BSTR Key, int32_t Value) {
  return WriteByKey(Section, Key, Variant(Value));
}

HRESULT TIniFile::WriteStringByKey(BSTR Section, BSTR Key, BSTR Value) {
  // Converted to UTF-8 only, with no brace codes.
  return WriteByKey(Section, Key, Variant(BstrToUtf8(Value)));
}

}  // namespace

// The out pointer is nulled first, so a failed creation leaves it null.
HRESULT CreateIniFile(IIniFileReadWriteAccs** Ini) {
  if (!Ini) return E_POINTER;
  *Ini = nullptr;
  return Guard([&] {
    auto* ini = new TIniFile();
    // This AddRef is the reference the caller receives and must release.
    ini->AddRef();
    *Ini = ini;
    return S_OK;
  });
}

// Text falls out of the switch into the BSTR case, converted from UTF-8 to UTF-16.
VARIANT TIniDefault::ToVariant() const {
  switch (m_kind) {
    case Kind::Bool:
      return MakeVariantBool(m_int != 0);
    case Kind::Int:
      return MakeVariantI4(m_int);
    case Kind::Float:
      return MakeVariantR8(m_float);
    case Kind::Text:
      break;
  }
  return MakeVariantBstr(Utf8ToUtf16(m_text));
}

HRESULT RegisterValues(IIniFileManager* ini, std::span<const TIniValueDef> defs) {
  if (!ini) return E_POINTER;
  // Ranges are set only when the object offers IIniFileRanges; otherwise they are skipped without
  // an error.
  const auto ranges = ComPtr<IIniFileRanges>::QueryFrom(ini);
  HRESULT first = S_OK;
  for (const TIniValueDef& d : defs) {
    WideString section(d.Section), key(d.Key);
    VARIANT def = d.Default.ToVariant();
    HRESULT hr = ini->RegisterValue(d.Index, d.ValueType, section.Raw(), key.Raw(), def);
    VariantClear(&def);
    if (SUCCEEDED(hr) && ranges && d.Range.Limits()) hr = ranges->SetValueRange(d.Index, d.Range.Min, d.Range.Max);
    // Registration goes on after a failure, and only the first failure is returned: with the
    // second and fourth entries failing, the second one's code comes back.
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT IniReadString(IIniFileReadAccs* ini, int32_t index, std::string& value) {
  // Cleared first, so a caller sees empty text on any failure.
  value.clear();
  if (!ini) return E_POINTER;
  WideString w;
  HRESULT hr = ini->ReadString(index, w.Out());
  // Whatever the read left is converted, including the default on S_FALSE.
  value = w.Utf8();
  return hr;
}

HRESULT IniWriteString(IIniFileReadWriteAccs* ini, int32_t index, std::string_view value) {
  if (!ini) return E_POINTER;
  WideString w(value);
  return ini->WriteString(index, w.Raw());
}

HRESULT IniReadStringByKey(IIniFileReadAccs* ini, std::string_view section, std::string_view key,
                           std::string_view def, std::string& value) {
  value.clear();
  if (!ini) return E_POINTER;
  WideString s(section), k(key), d(def), w;
  HRESULT hr = ini->ReadStringByKey(s.Raw(), k.Raw(), d.Raw(), w.Out());
  value = w.Utf8();
  return hr;
}

HRESULT IniWriteStringByKey(IIniFileReadWriteAccs* ini, std::string_view section, std::string_view key,
                            std::string_view value) {
  if (!ini) return E_POINTER;
  WideString s(section), k(key), v(value);
  return ini->WriteStringByKey(s.Raw(), k.Raw(), v.Raw());
}

HRESULT IniDeleteKey(IIniFileManager* ini, std::string_view section, std::string_view key) {
  if (!ini) return E_POINTER;
  WideString s(section), k(key);
  return ini->DeleteKey(s.Raw(), k.Raw());
}

namespace {
std::string DirOf(IIniFileManager* ini, HRESULT (IIniFileManager::*get)(BSTR*)) {
  if (!ini) return {};
  WideString w;
  // A failed query gives empty text, the same as an unset folder.
  if (FAILED((ini->*get)(w.Out()))) return {};
  return w.Utf8();
}
}  // namespace

std::string IniDataDir(IIniFileManager* ini) { return DirOf(ini, &IIniFileManager::GetDataDir); }
std::string IniConfigDir(IIniFileManager* ini) { return DirOf(ini, &IIniFileManager::GetConfigDir); }

std::string IniFilePath(IIniFileManager* ini) {
  const std::string config = IniConfigDir(ini), name = DirOf(ini, &IIniFileManager::GetIniFileName);
  // Empty when either part is empty; in memory-only mode the config folder is empty, so the path
  // is too.
  return config.empty() || name.empty() ? std::string() : config + "/" + name;
}

TIniKeptCopy IniKeptCopy(IUnknown* ini) {
  const auto storage = ComPtr<IIniFileStorage>::QueryFrom(ini);
  WideString w;
  uint8_t cutEndOnly = 0;
  // Only S_OK counts; S_FALSE (no damage) or a failure gives an empty record.
  if (!storage || storage->GetKeptCopy(w.Out(), &cutEndOnly) != S_OK) return {};
  return {w.Utf8(), cutEndOnly != 0};
}

std::string IniDamagedFile(IUnknown* ini) {
  const auto storage = ComPtr<IIniFileStorage>::QueryFrom(ini);
  WideString w;
  if (!storage || storage->GetDamagedFile(w.Out()) != S_OK) return {};
  return w.Utf8();
}
