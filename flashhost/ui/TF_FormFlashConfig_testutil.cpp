/*
 * Fake flash drivers, a fake driver manager and fake settings for the dialog tests, plus the test
 * entry point. A fake driver serves its Elems as parameter elements, records every SetParam and
 * refuses the indices listed in Refuse. The fake manager keeps named entries with a kind, an
 * active index and a Calls log of selects, creates and deletes. Selecting, creating or deleting
 * first deactivates the current driver, which saves its config.
 */
#include "TF_FormFlashConfig_testutil.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "WideString.h"

// OnGetParamCount runs first, so a test can throw from inside the driver. CountOverride, when not
// negative, replaces the real count.
int32_t TFakeDriver::GetParamCount(int32_t* Count) {
  if (OnGetParamCount) OnGetParamCount();
  *Count = CountOverride >= 0 ? CountOverride : static_cast<int32_t>(Elems.size());
  return 0;
}

int32_t TFakeDriver::GetParam(int32_t Index, TConfigElem* Elem) {
  // An index out of range answers 1 and leaves Elem untouched.
  if (Index < 0 || Index >= static_cast<int32_t>(Elems.size())) return 1;
  const TFakeElem& f = Elems[static_cast<size_t>(Index)];
  Elem->Index = Index;
  Elem->Kind = f.Kind;
  // Every string field gets a new BSTR made from the UTF-8 text on each call.
  Elem->Caption = BstrFromUtf8(f.Caption);
  Elem->Hint = BstrFromUtf8(f.Hint);
  Elem->EmptyText = BstrFromUtf8(f.EmptyText);
  Elem->Text = BstrFromUtf8(f.Text);
  Elem->Min = f.Min;
  Elem->Max = f.Max;
  Elem->Value = f.Value;
  Elem->Items = BstrFromUtf8(f.Items);
  Elem->Selected = BstrFromUtf8(f.Selected);
  return 0;
}

int32_t TFakeDriver::SetParam(const TConfigElem* Elem) {
  // The call is recorded before deciding, so refused values also appear in Sets.
  Sets.push_back({Elem->Index, Elem->Kind, BstrToUtf8(Elem->Text), Elem->Value, BstrToUtf8(Elem->Selected)});
  return Refuse.count(Elem->Index) ? 1 : 0;
}

TFakeDriver* TFakeDrivers::Add(const std::string& name, int kind) {
  // Each entry gets its own driver, whose Name is the entry name.
  TEntry e{name, kind, ComPtr<TFakeDriver>(new TFakeDriver)};
  e.Driver->Name = name;
  Entries.push_back(e);
  return Entries.back().Driver.Get();
}

void TFakeDrivers::GetActiveDriver(IFlashDriver** Result) {
  *Result = nullptr;
  if (TFakeDriver* d = Active()) {
    // The reference handed out is counted, for the caller to release.
    d->AddRef();
    *Result = d;
  }
}

int32_t TFakeDrivers::GetDriverNames(BSTR* Names) {
  std::string all;
  // Each name ends with CRLF, the last one included.
  for (const TEntry& e : Entries) all += e.Name + "\r\n";
  *Names = BstrFromUtf8(all);
  return 0;
}

int TFakeDrivers::Find(const std::string& name) const {
  for (size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].Name == name) return static_cast<int>(i);
  return -1;
}

void TFakeDrivers::Deactivate() {
  // Saving on deactivation is what tests count in SaveConfigs.
  if (TFakeDriver* d = Active()) d->SaveConfig();
  ActiveIndex = -1;
}

int32_t TFakeDrivers::SelectDriver(BSTR Name) {
  const std::string name = BstrToUtf8(Name);
  Calls.push_back("Select " + name);
  // Deactivates before checking FailSelect, so a failed select leaves nothing active.
  Deactivate();
  if (FailSelect) return 1;
  ActiveIndex = Find(name);
  if (TFakeDriver* d = Active()) d->LoadConfig();
  return ActiveIndex < 0 ? 1 : 0;
}

int32_t TFakeDrivers::FindDriver(BSTR Name) { return Find(BstrToUtf8(Name)) < 0 ? 1 : 0; }

int32_t TFakeDrivers::CreateScript(BSTR DisplayName) {
  const std::string name = BstrToUtf8(DisplayName);
  Calls.push_back("Create " + name);
  // Checks in order: nothing active, name taken, active entry is a script. Only then is the active
  // driver let go and the script appended, unselected.
  if (!Active()) return E_UNEXPECTED;
  if (Find(name) >= 0) return E_INVALIDARG;
  if (GetActiveKind() == 2) return E_ABORT;
  Deactivate();
  Add(name, 2);
  return 0;
}

int32_t TFakeDrivers::DeleteScript(BSTR Name) {
  const std::string name = BstrToUtf8(Name);
  Calls.push_back("Delete " + name);
  const int i = Find(name);
  // Only kind-2 entries can be deleted.
  if (i < 0 || Entries[static_cast<size_t>(i)].Kind != 2) return E_INVALIDARG;
  Deactivate();
  Entries.erase(Entries.begin() + i);
  return 0;
}

HRESULT TFakeSettings::ReadInteger(int32_t Index, int32_t* Value) {
  auto it = Ints.find(Index);
  // A missing index answers 1 rather than S_OK, so a value never stored reads as absent.
  if (it == Ints.end()) return 1;
  *Value = it->second;
  return S_OK;
}

// The dialog and the rich text need an application object; tests run offscreen.
int main(int argc, char** argv) {
  // Set before the application object exists, since Qt picks the platform when the application is
  // constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
