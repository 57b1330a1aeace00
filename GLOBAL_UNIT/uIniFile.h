// The application's settings object: every subsystem registers its settings under an
// integer index (value type, section, key, default) and reads and writes them by index;
// settings without a registration (driver parameters, the stored program version) are
// read and written by section and key. The object loads the settings file when it is
// created and saves it when the last reference goes.
//
// Strings cross as BSTR (a null BSTR is the empty text): pass WideString::Raw() for an
// in-argument and WideString::Out() for an out-argument, which the caller then owns.
// Booleans cross as uint8_t (0 false).
//
// Results: S_OK (0) when a stored value was read, 1 (S_FALSE) when the default was used
// (nothing stored, or an integer outside the range its registration gives, see
// IIniFileRanges);
// E_INVALIDARG for an index that is not registered (also a negative or too large one),
// except GetValueType, which gives 1; a write is refused with E_INVALIDARG, and nothing
// stored or fired, when its key or section cannot stand in the settings file (a key
// holding '"', '=' or a line break or starting with "[", a section with a line break).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "ComBase.h"
#include "ComDispatch.h"
#include "WideString.h"

// Value types of a registration. Nothing registers ivtFloat, but every typed read and
// write works on any registered index whatever its type.
inline constexpr uint8_t ivtBoolean = 1;
inline constexpr uint8_t ivtInteger = 2;
inline constexpr uint8_t ivtFloat = 3;
inline constexpr uint8_t ivtString = 4;

// Indices run from 0 to this; others are refused with E_INVALIDARG.
inline constexpr int32_t IniMaxIndex = 65535;

struct IIniFileManager : IUnknown {
  static constexpr GUID iid = MakeGUID("{1E0EB4A7-315E-41F1-AEC3-8F7C605CAC7D}");
  // The data folder, its "Config" subfolder, and the settings file's name (no folder).
  // Without a data folder (no home folder can be found) both are the empty text, and the
  // settings are kept in memory only: no file is read or written.
  virtual HRESULT GetDataDir(BSTR* Value) = 0;
  virtual HRESULT GetConfigDir(BSTR* Value) = 0;
  virtual HRESULT GetIniFileName(BSTR* Value) = 0;
  // Replaces an earlier registration of the same index; the stored value stays.
  virtual HRESULT RegisterValue(int32_t Index, uint8_t ValueType, BSTR Section, BSTR Key,
                                const VARIANT& Default) = 0;
  // 1 and ValueType unchanged for an index that is not registered.
  virtual HRESULT GetValueType(int32_t Index, uint8_t* ValueType) = 0;
  // Removes the stored value and the registration.
  virtual HRESULT DeleteValue(int32_t Index) = 0;
  virtual HRESULT DeleteKey(BSTR Section, BSTR Key) = 0;
};

struct IIniFileReadAccs : IIniFileManager {
  using Base = IIniFileManager;
  static constexpr GUID iid = MakeGUID("{3BDB949E-D9E7-4B44-AEE4-7A21580F68D1}");
  virtual HRESULT ReadBool(int32_t Index, uint8_t* Value) = 0;
  virtual HRESULT ReadInteger(int32_t Index, int32_t* Value) = 0;
  virtual HRESULT ReadFloat(int32_t Index, double* Value) = 0;
  // The text as it was written by WriteString (its brace codes undone).
  virtual HRESULT ReadString(int32_t Index, BSTR* Value) = 0;
  // The stored text without undoing brace codes, "%NAME%" references expanded when
  // Expand is set; 1 and the empty text when nothing is stored (the default is not used).
  virtual HRESULT ReadStringExpanded(int32_t Index, uint8_t Expand, BSTR* Value) = 0;
  virtual HRESULT ReadBoolByKey(BSTR Section, BSTR Key, uint8_t Default, uint8_t* Value) = 0;
  virtual HRESULT ReadIntegerByKey(BSTR Section, BSTR Key, int32_t Default, int32_t* Value) = 0;
  virtual HRESULT ReadStringByKey(BSTR Section, BSTR Key, BSTR Default, BSTR* Value) = 0;
};

struct IIniFileReadWriteAccs : IIniFileReadAccs {
  using Base = IIniFileReadAccs;
  static constexpr GUID iid = MakeGUID("{534E2278-874B-46C8-9D4E-34156DF16599}");
  // Writes by index fire IIniFileEvents.ValueChanged with the value as given.
  virtual HRESULT WriteBool(int32_t Index, uint8_t Value) = 0;
  virtual HRESULT WriteInteger(int32_t Index, int32_t Value) = 0;
  virtual HRESULT WriteFloat(int32_t Index, double Value) = 0;
  virtual HRESULT WriteString(int32_t Index, BSTR Value) = 0;
  // Writes by key fire nothing.
  virtual HRESULT WriteBoolByKey(BSTR Section, BSTR Key, uint8_t Value) = 0;
  virtual HRESULT WriteIntegerByKey(BSTR Section, BSTR Key, int32_t Value) = 0;
  virtual HRESULT WriteStringByKey(BSTR Section, BSTR Key, BSTR Value) = 0;
};

// Our own addition to the settings object: a registered integer may carry the range of
// what it can mean (a list index, a size). ReadInteger of a stored value outside it, or of
// a text that is no number, gives the default and 1, as if nothing were stored; the file
// keeps the value until it is written again. Only ReadInteger applies the range. A later
// RegisterValue of the index drops it. E_INVALIDARG for an index that is not registered or
// Min above Max.
struct IIniFileRanges : IUnknown {
  static constexpr GUID iid = MakeGUID("{207E21BE-096A-4C6D-9556-139C8C7E38B2}");
  virtual HRESULT SetValueRange(int32_t Index, int32_t Min, int32_t Max) = 0;
};

// Our own addition to the settings object: what became of its file. A file that was there
// at creation but damaged is kept aside by the first save, as its name plus ".bad" or,
// when an earlier copy has that name, ".bad.1", ".bad.2" ...: no kept copy is replaced.
// One that is no settings file or cannot be read is not used: every read gives its
// default. One cut short inside its last row loses that row only (its default is used);
// the rows above it keep their values.
struct IIniFileStorage : IUnknown {
  static constexpr GUID iid = MakeGUID("{6F0C2D4E-8A51-4B7B-9E3A-2C71D05B94AF}");
  // S_OK and the damaged file's path when the file read at creation was damaged; S_FALSE
  // and the empty text otherwise.
  virtual HRESULT GetDamagedFile(BSTR* FileName) = 0;
  // Writes the settings file now, as the last release would (which then writes again only
  // after a change). S_OK; S_FALSE without a data folder; E_ACCESSDENIED when the file (or
  // the damaged file's copy) cannot be made or replaced, E_FAIL when writing failed on the
  // way. The file there stays as it was whenever the save fails.
  virtual HRESULT SaveNow() = 0;
  // S_OK, the path the damaged file is kept as (or was, after the save), and whether only
  // its cut-off end was left out; S_FALSE, the empty text and False without a damaged
  // file.
  virtual HRESULT GetKeptCopy(BSTR* FileName, uint8_t* CutEndOnly) = 0;
};

// The change event, a dispatch interface: a listener connects an IDispatch through the
// object's IConnectionPointContainer and receives Invoke(DISPID_IniValueChanged, ...,
// DISPATCH_METHOD) with two positional arguments, the index (VT_I4) and the value
// (VT_BOOL, VT_I4, VT_R8 or VT_BSTR).
struct IIniFileEvents : IDispatch {
  using Base = IDispatch;
  static constexpr GUID iid = MakeGUID("{D1901AF0-76FE-4A17-AD2C-69688D0E1E6C}");
};
inline constexpr DISPID DISPID_IniValueChanged = 201;

// Creates the settings object, which loads the settings file at once (when there is a
// data folder). The object lives
// as long as references to it are held; the last Release saves the file.
HRESULT CreateIniFile(IIniFileReadWriteAccs** Ini);

// The default of a registration, so that a subsystem's settings can stand in one table.
class TIniDefault {
 public:
  enum class Kind : uint8_t { Bool, Int, Float, Text };
  constexpr TIniDefault(bool v) : m_kind(Kind::Bool), m_int(v ? 1 : 0) {}
  constexpr TIniDefault(int32_t v) : m_kind(Kind::Int), m_int(v) {}
  constexpr TIniDefault(double v) : m_kind(Kind::Float), m_float(v) {}
  constexpr TIniDefault(const char* utf8) : m_kind(Kind::Text), m_text(utf8 ? utf8 : "") {}
  constexpr TIniDefault(std::string_view utf8) : m_kind(Kind::Text), m_text(utf8) {}

  Kind kind() const { return m_kind; }
  // A new VARIANT (VT_BOOL, VT_I4, VT_R8 or VT_BSTR) that the caller clears.
  VARIANT ToVariant() const;

 private:
  Kind m_kind;
  int32_t m_int = 0;
  double m_float = 0;
  std::string_view m_text;
};

// The values an integer setting can mean, both ends included; the whole int32 range when
// a registration leaves it out.
struct TIniRange {
  int32_t Min = std::numeric_limits<int32_t>::min();
  int32_t Max = std::numeric_limits<int32_t>::max();
  constexpr bool Limits() const {
    return Min != std::numeric_limits<int32_t>::min() || Max != std::numeric_limits<int32_t>::max();
  }
};

// One registration: {index, type, section, key, default}, and for an integer that indexes a
// list or sizes a control the range of what it can mean: {..., default, {min, max}}.
struct TIniValueDef {
  int32_t Index;
  uint8_t ValueType;
  std::string_view Section;
  std::string_view Key;
  TIniDefault Default;
  TIniRange Range{};
};

// Registers every entry, with its range where it has one and the object takes ranges
// (IIniFileRanges); the first failure is the result (the later ones are still made).
HRESULT RegisterValues(IIniFileManager* ini, std::span<const TIniValueDef> defs);
inline HRESULT RegisterValues(IIniFileManager* ini, std::initializer_list<TIniValueDef> defs) {
  return RegisterValues(ini, std::span<const TIniValueDef>(defs.begin(), defs.size()));
}

// UTF-8 conveniences over the interfaces; results as the methods they call.
HRESULT IniReadString(IIniFileReadAccs* ini, int32_t index, std::string& value);
HRESULT IniWriteString(IIniFileReadWriteAccs* ini, int32_t index, std::string_view value);
HRESULT IniReadStringByKey(IIniFileReadAccs* ini, std::string_view section, std::string_view key,
                           std::string_view def, std::string& value);
HRESULT IniWriteStringByKey(IIniFileReadWriteAccs* ini, std::string_view section, std::string_view key,
                            std::string_view value);
HRESULT IniDeleteKey(IIniFileManager* ini, std::string_view section, std::string_view key);
std::string IniDataDir(IIniFileManager* ini);
// The settings file with its folder; empty without a data folder.
std::string IniFilePath(IIniFileManager* ini);
// The damaged file of IIniFileStorage; empty when there is none.
std::string IniDamagedFile(IUnknown* ini);
// The copy IIniFileStorage keeps of its damaged file; an empty File when there is none.
struct TIniKeptCopy {
  std::string File;
  bool CutEndOnly = false;
};
TIniKeptCopy IniKeptCopy(IUnknown* ini);
std::string IniConfigDir(IIniFileManager* ini);
