// Stand-ins for the dialog's peers: a flash driver that serves a table of parameter
// elements, a driver manager over a list of names, and settings that keep integers.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ComBase.h"
#include "uFlashDriver.h"
#include "uFlashDrivers.h"
#include "uIniFile.h"

// One parameter element of the fake driver's table. The factories below fill only the fields of
// their own kind and leave the rest at zero or empty, so a test states just what the element
// needs.
struct TFakeElem {
  TConfigElemKind Kind = ekNone;
  std::string Caption;
  std::string Hint;
  std::string EmptyText;
  std::string Text;
  int32_t Min = 0;
  int32_t Max = 0;
  int32_t Value = 0;
  std::string Items;
  std::string Selected;

  // Base of the other factories: kind, caption and hint only; Min, Max and Value stay 0 and every
  // other string stays empty.
  static TFakeElem Of(TConfigElemKind kind, std::string caption, std::string hint = {}) {
    TFakeElem e;
    e.Kind = kind;
    e.Caption = std::move(caption);
    e.Hint = std::move(hint);
    return e;
  }
  // The kind is the caller's choice, so one factory builds any element that carries an empty-text
  // and a current text.
  static TFakeElem Edit(TConfigElemKind kind, std::string caption, std::string hint, std::string empty,
                        std::string text) {
    TFakeElem e = Of(kind, std::move(caption), std::move(hint));
    e.EmptyText = std::move(empty);
    e.Text = std::move(text);
    return e;
  }
  // Value is stored as given and is not held between Min and Max, so a test can build an element
  // whose value lies outside its range.
  static TFakeElem Int(std::string caption, int32_t min, int32_t max, int32_t value, std::string hint = {}) {
    TFakeElem e = Of(ekInteger, std::move(caption), std::move(hint));
    e.Min = min;
    e.Max = max;
    e.Value = value;
    return e;
  }
  // Items and Selected are kept as plain strings; nothing checks that Selected is one of the
  // items.
  static TFakeElem List(std::string caption, std::string items, std::string selected, std::string hint = {}) {
    TFakeElem e = Of(ekList, std::move(caption), std::move(hint));
    e.Items = std::move(items);
    e.Selected = std::move(selected);
    return e;
  }
};

// What a driver was told through SetParam, in order.
struct TSetCall {
  int32_t Index;
  TConfigElemKind Kind;
  std::string Text;
  int32_t Value;
  std::string Selected;
};

// A driver object whose answers come from its public fields. Calls outside the parameter and
// config methods return fixed values and change no field.
class TFakeDriver : public TComObject<IFlashDriver> {
 public:
  std::string Name = "Fake";
  std::string Description = "A fake driver";
  std::vector<TFakeElem> Elems;
  int32_t CountOverride = -1;           // GetParamCount's answer when not -1
  std::set<int32_t> Refuse;             // SetParam indices answered with 1
  std::function<void()> OnGetParamCount;  // may throw, to test the dialog's guard
  std::vector<TSetCall> Sets;
  // Each SaveConfig and LoadConfig call adds one to its counter, so a test can check how often a
  // driver's settings were saved or loaded.
  int SaveConfigs = 0;
  int LoadConfigs = 0;

  int32_t Advise(IUnknown*, uint8_t) override { return 0; }
  void GetName(BSTR* r) override { *r = BstrFromUtf8(Name); }
  void GetDescription(BSTR* r) override { *r = BstrFromUtf8(Description); }
  // Always the same file name, whatever Name holds.
  void GetFileName(BSTR* r) override { *r = BstrFromUtf8("fake.flx"); }
  int32_t GetCapabilities() override { return 0; }
  int32_t Flash(BSTR, uint8_t) override { return 0; }
  int32_t Cancel() override { return 0; }
  int32_t FileInfo(BSTR) override { return 0; }
  void LoadConfig() override { ++LoadConfigs; }
  void SaveConfig() override { ++SaveConfigs; }
  int32_t GetParamCount(int32_t* Count) override;
  int32_t GetParam(int32_t Index, TConfigElem* Elem) override;
  int32_t SetParam(const TConfigElem* Elem) override;
};

// A manager over named drivers; a driver of kind 2 is a script. Every selection first
// lets go of the active driver (saving its settings), as the real one does.
class TFakeDrivers : public TComObject<IFlashDrivers> {
 public:
  // One name known to the manager, with the driver that stands behind it.
  struct TEntry {
    std::string Name;
    // What GetActiveKind reports while this entry is active.
    int Kind = 1;
    ComPtr<TFakeDriver> Driver;  // the object activated for this name
  };
  std::vector<TEntry> Entries;
  std::vector<std::string> Calls;  // "Select X", "Create X", "Delete X"
  // Position in Entries of the active driver; -1 means none, and then Active gives null and
  // GetActiveKind gives 0.
  int ActiveIndex = -1;
  bool FailSelect = false;

  TFakeDriver* Add(const std::string& name, int kind = 1);
  TFakeDriver* Active() const { return ActiveIndex < 0 ? nullptr : Entries[ActiveIndex].Driver.Get(); }

  void GetActiveDriver(IFlashDriver** Result) override;
  int32_t GetActiveKind() override { return ActiveIndex < 0 ? 0 : Entries[ActiveIndex].Kind; }
  int32_t GetDriverNames(BSTR* Names) override;
  int32_t SelectDriver(BSTR Name) override;
  int32_t FindDriver(BSTR Name) override;
  int32_t CreateScript(BSTR DisplayName) override;
  int32_t DeleteScript(BSTR Name) override;
  int32_t Advise(IUnknown*, uint8_t) override { return 0; }
  // Deactivate runs before the list is emptied, while the active entry and its driver still exist.
  int32_t UnloadAll() override {
    Deactivate();
    Entries.clear();
    return 0;
  }

 private:
  int Find(const std::string& name) const;
  void Deactivate();
};

// Integer settings by index; everything else is not there.
class TFakeSettings : public TComObject<IIniFileReadWriteAccs> {
 public:
  // Every integer written, by setting index; a later write to the same index replaces the value.
  std::map<int32_t, int32_t> Ints;

  HRESULT GetDataDir(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetConfigDir(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetIniFileName(BSTR*) override { return E_NOTIMPL; }
  HRESULT RegisterValue(int32_t, uint8_t, BSTR, BSTR, const VARIANT&) override { return E_NOTIMPL; }
  HRESULT GetValueType(int32_t, uint8_t*) override { return 1; }
  HRESULT DeleteValue(int32_t) override { return E_NOTIMPL; }
  HRESULT DeleteKey(BSTR, BSTR) override { return E_NOTIMPL; }
  // Other value types are refused with E_INVALIDARG and the key-based calls with E_NOTIMPL, so
  // integers by index are the only values this object stores.
  HRESULT ReadBool(int32_t, uint8_t*) override { return E_INVALIDARG; }
  HRESULT ReadInteger(int32_t Index, int32_t* Value) override;
  HRESULT ReadFloat(int32_t, double*) override { return E_INVALIDARG; }
  HRESULT ReadString(int32_t, BSTR*) override { return E_INVALIDARG; }
  HRESULT ReadStringExpanded(int32_t, uint8_t, BSTR*) override { return E_INVALIDARG; }
  HRESULT ReadBoolByKey(BSTR, BSTR, uint8_t, uint8_t*) override { return E_NOTIMPL; }
  HRESULT ReadIntegerByKey(BSTR, BSTR, int32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT ReadStringByKey(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT WriteBool(int32_t, uint8_t) override { return E_INVALIDARG; }
  // No range or index check: any index is accepted and S_OK is always returned.
  HRESULT WriteInteger(int32_t Index, int32_t Value) override {
    Ints[Index] = Value;
    return S_OK;
  }
  HRESULT WriteFloat(int32_t, double) override { return E_INVALIDARG; }
  HRESULT WriteString(int32_t, BSTR) override { return E_INVALIDARG; }
  HRESULT WriteBoolByKey(BSTR, BSTR, uint8_t) override { return E_NOTIMPL; }
  HRESULT WriteIntegerByKey(BSTR, BSTR, int32_t) override { return E_NOTIMPL; }
  HRESULT WriteStringByKey(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
};
