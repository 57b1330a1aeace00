// What every flash-driver plug-in has in common: the host's sink, the texts it returns,
// its own file name, the boundary guard and the table of its settings. A driver derives
// from TFlashDriverBase, fills the table in its constructor and implements Flash,
// Cancel and FileInfo. The base also offers IFlashFailure: a driver's Flash begins with
// ForgetFailure and notes the kind of the failure it meets with NoteFailure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ComBase.h"
#include "ComGuard.h"
#include "uFlashDriver.h"

// One row of a driver's settings table. A row may be stored through the host's sink
// (Key set), offered to the configuration dialog (Kind other than ekNone), or both.
// LoadConfig reads the stored rows in table order, SaveConfig writes the saved ones in
// table order, and the offered rows are the dialog's parameters 0, 1, ... in table order.
struct TDriverParam {
  enum TStore : uint8_t { psNone, psInt, psStr };

  std::string Key;
  TStore Store = psNone;
  bool Saved = true;  // written by SaveConfig
  // The default passed on reading (IntDefault when set, else DefaultInt).
  int32_t DefaultInt = 0;
  std::function<int32_t()> IntDefault;
  std::string DefaultStr;
  std::function<int32_t()> GetInt;
  std::function<void(int32_t)> SetInt;
  std::function<std::string()> GetStr;
  std::function<void(const std::string&)> SetStr;

  TConfigElemKind Kind = ekNone;
  std::string Caption;
  std::string Hint;  // an ekInteger row's hint is formatted with Min and Max
  int32_t Min = 0;
  int32_t Max = 0;
  std::function<std::string()> Items;     // ekList: lines, each ended by CR LF
  std::function<std::string()> Selected;  // ekList
  // SetParam of this row; without it an ekInteger row takes Value (SetInt) and an
  // ekText or ekFileName row takes Text (SetStr).
  std::function<void(const TConfigElem&)> Apply;
};

// Row makers for the common cases.
TDriverParam IntegerParam(std::string Key, int32_t& Field, int32_t Default, std::string Caption, std::string Hint,
                          int32_t Min, int32_t Max);
TDriverParam StoredInt(std::string Key, int32_t& Field, int32_t Default, bool Saved = true);
TDriverParam DescriptionParam(std::string Html);

// The position of Elem.Selected among the lines of Elem.Items; -1 when it is none.
int ListPosition(const TConfigElem& Elem);

class TFlashDriverBase : public TComObject<IFlashDriver, IFlashFailure> {
 public:
  TFlashDriverBase(std::string Name, std::string Description, int32_t Capabilities);

  // IFlashDriver, the parts every driver shares
  int32_t Advise(IUnknown* Sink, uint8_t Connect) override;
  void GetName(BSTR* Result) override;
  void GetDescription(BSTR* Result) override;
  void GetFileName(BSTR* Result) override;
  int32_t GetCapabilities() override;
  void LoadConfig() override;
  void SaveConfig() override;
  int32_t GetParamCount(int32_t* Count) override;
  int32_t GetParam(int32_t Index, TConfigElem* Elem) override;
  int32_t SetParam(const TConfigElem* Elem) override;

  // Answers IFlashFailure only while the driver offers it.
  HRESULT QueryInterface(const GUID& riid, void** ppv) override;
  // IFlashFailure
  int32_t LastFailure() override { return FFailure; }

  const std::string& Name() const { return FName; }
  const std::string& Description() const { return FDescription; }

 protected:
  ~TFlashDriverBase() override = default;

  void SetParams(std::vector<TDriverParam> Params) { FParams = std::move(Params); }
  void AddParam(TDriverParam Param) { FParams.push_back(std::move(Param)); }
  void SetTexts(std::string Name, std::string Description) {
    FName = std::move(Name);
    FDescription = std::move(Description);
  }
  void SetCapabilities(int32_t Capabilities) { FCapabilities = Capabilities; }
  // Whether QueryInterface answers IFlashFailure (it does unless the driver says no);
  // set before the object is handed out, as a host asks once.
  void OfferFailureKind(bool Offer) { FOffersFailure = Offer; }
  // A Flash begins its record with ForgetFailure; NoteFailure keeps the first kind noted
  // since, as the later steps of a flash mostly fail through the first.
  void ForgetFailure() { FFailure = frNone; }
  void NoteFailure(TFlashFailureKind Kind) {
    if (FFailure == frNone) FFailure = Kind;
  }
  // The offered row for a dialog index, or null.
  const TDriverParam* OfferedParam(int32_t Index) const;

  // Call-backs to the host; each does nothing while no sink is connected.
  void LogText(std::string_view Text, int32_t Color);
  void StatusText(std::string_view Text);
  void ShowProgress(int32_t Percent);
  void PumpMessages();
  // A red line for what escaped a method; the boundary's last word.
  void LogFault(const char* Where, const char* What);

  // The callee guard with LogFault as its report.
  template <class R, class Body>
  R Guarded(const char* Where, R Failure, Body&& body) noexcept {
    return ComGuard(Where, Failure, std::forward<Body>(body), FaultReport());
  }
  template <class Body>
  void GuardedVoid(const char* Where, Body&& body) noexcept {
    ComGuardVoid(Where, std::forward<Body>(body), FaultReport());
  }

  // Result := Text as a new wide string (null when even that fails).
  static void ReturnText(BSTR* Result, std::string_view Text) noexcept;
  // Replaces a wide-string field of an element.
  static void SetBstr(BSTR& Field, std::string_view Utf8);

  ComPtr<IFlashDriverEvents> FSink;

 private:
  TComFaultReport FaultReport();
  void FillParam(const TDriverParam& P, TConfigElem& Elem);

  std::string FName;
  std::string FDescription;
  int32_t FCapabilities;
  std::vector<TDriverParam> FParams;
  bool FOffersFailure = true;
  int32_t FFailure = frNone;
};

// The body of every plug-in's FlxInterface: Driver := a new TDriver made of Args, whose
// one reference the caller owns, and 0. Without Driver E_POINTER; a driver that cannot be
// made leaves Driver null and gives E_OUTOFMEMORY. Nothing escapes to the host.
template <class TDriver, class... Args>
int32_t NewFlxDriver(IFlashDriver** Driver, Args&&... args) noexcept {
  if (!Driver) return E_POINTER;
  *Driver = nullptr;
  try {
    ComPtr<IFlashDriver> driver(new TDriver(std::forward<Args>(args)...));
    *Driver = driver.Detach();
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// "\r\nFlash file not found!" and a line that says what was wrong with FileName: none
// chosen, no such file, or a folder.
std::string FlashFileNotFoundText(const std::string& FileName);

// The file name, without folder, of the library that holds Anchor.
std::string OwnLibraryFileName(const void* Anchor);
