/*
 * Gives plug-in drivers a shared IFlashDriver. Settings are a list of TDriverParam entries whose
 * accessors reach the driver's own fields, and LoadConfig, SaveConfig, GetParam and SetParam all
 * walk that list. Call-backs go to the sink taken in Advise and are skipped while none is
 * connected. Work that may fail runs inside Guarded, GuardedVoid or ComCall under a name, and
 * Guarded also takes the result to give on failure.
 */
#include "uFlashDriverBase.h"

#include "DynLib.h"
#include "FileUtil.h"
#include "WideString.h"
#include "uKLTString.h"
#include "uLogColors.h"

namespace {
}  // namespace

TDriverParam IntegerParam(std::string Key, int32_t& Field, int32_t Default, std::string Caption, std::string Hint,
                          int32_t Min, int32_t Max) {
  // Builds on StoredInt, so an integer shown in the dialog is also kept under Key.
  TDriverParam p = StoredInt(std::move(Key), Field, Default);
  p.Kind = ekInteger;
  p.Caption = std::move(Caption);
  p.Hint = std::move(Hint);
  p.Min = Min;
  p.Max = Max;
  return p;
}

TDriverParam StoredInt(std::string Key, int32_t& Field, int32_t Default, bool Saved) {
  TDriverParam p;
  p.Key = std::move(Key);
  p.Store = TDriverParam::psInt;
  p.Saved = Saved;
  p.DefaultInt = Default;
  // The lambdas hold a reference to Field, so Field must outlive the parameter.
  p.GetInt = [&Field] { return Field; };
  p.SetInt = [&Field](int32_t v) { Field = v; };
  return p;
}

TDriverParam DescriptionParam(std::string Html) {
  TDriverParam p;
  p.Kind = ekDescription;
  p.Caption = std::move(Html);
  return p;
}

int ListPosition(const TConfigElem& Elem) {
  const std::string items = BstrToUtf8(Elem.Items);
  const std::string selected = BstrToUtf8(Elem.Selected);
  int pos = 0;
  // Items are CR LF-ended lines. With "A\r\nB\r\n" and Selected "B", "A" fails to match at
  // position 0 and "B" matches at 1; a Selected not among the lines gives -1.
  for (size_t from = 0; from < items.size(); ++pos) {
    size_t end = items.find("\r\n", from);
    if (end == std::string::npos) end = items.size();
    if (items.compare(from, end - from, selected) == 0) return pos;
    from = end + 2;
  }
  return -1;
}

std::string FlashFileNotFoundText(const std::string& FileName) {
  std::string text = "\r\nFlash file not found!";
  if (FileName.empty())
    text += "\r\nNo flash file is chosen: enter a HEX file in the file field or browse for one.";
  else if (IsDirectory(FileName))
    text += "\r\n" + FileName + " is a folder, not a file.";
  else
    text += "\r\n" + FileName + " does not exist.";
  return text;
}

std::string OwnLibraryFileName(const void* Anchor) {
  return BaseNameOf(ModuleFileOf(Anchor));
}

TFlashDriverBase::TFlashDriverBase(std::string Name, std::string Description, int32_t Capabilities)
    : FName(std::move(Name)), FDescription(std::move(Description)), FCapabilities(Capabilities) {}

HRESULT TFlashDriverBase::QueryInterface(const GUID& riid, void** ppv) {
  // IFlashFailure is hidden unless FOffersFailure is set; every other interface goes to the base.
  if (riid == IID_IFlashFailure && !FOffersFailure) {
    if (ppv) *ppv = nullptr;
    // A null ppv gives E_POINTER; otherwise *ppv is cleared and the answer is E_NOINTERFACE.
    return ppv ? E_NOINTERFACE : E_POINTER;
  }
  return TComObject::QueryInterface(riid, ppv);
}

// ---- call-backs to the host

void TFlashDriverBase::LogText(std::string_view Text, int32_t Color) {
  if (FSink) FSink->Log(WideString(Text).Get(), Color);
}

void TFlashDriverBase::StatusText(std::string_view Text) {
  if (FSink) FSink->Status(WideString(Text).Get());
}

void TFlashDriverBase::ShowProgress(int32_t Percent) {
  if (FSink) FSink->Progress(Percent);
}

void TFlashDriverBase::PumpMessages() {
  if (FSink) FSink->ProcessMessages();
}

void TFlashDriverBase::LogFault(const char* Where, const char* What) {
  // A null What logs a generic text, and the line is red.
  ComCall("LogFault", [&] { LogText(std::string("\r\n") + Where + ": " + (What ? What : "unexpected failure"), clRed); });
}

TComFaultReport TFlashDriverBase::FaultReport() {
  return [this](const char* Where, const char* What) { LogFault(Where, What); };
}

void TFlashDriverBase::ReturnText(BSTR* Result, std::string_view Text) noexcept {
  if (!Result) return;
  *Result = nullptr;
  ComCall("ReturnText", [&] { *Result = BstrFromUtf8(Text); });
}

void TFlashDriverBase::SetBstr(BSTR& Field, std::string_view Utf8) {
  BSTR fresh = BstrFromUtf8(Utf8);
  // Frees the previous string, so filling an element again does not leak it.
  SysFreeString(Field);
  Field = fresh;
}

// ---- IFlashDriver

int32_t TFlashDriverBase::Advise(IUnknown* Sink, uint8_t Connect) {
  return Guarded("Advise", E_UNEXPECTED, [&] {
    // Any earlier sink is dropped first. A disconnect, or a sink without IFlashDriverEvents,
    // leaves none and returns 1.
    FSink = nullptr;
    if (Connect && Sink) FSink = ComPtr<IFlashDriverEvents>::QueryFrom(Sink);
    return FSink ? 0 : 1;
  });
}

void TFlashDriverBase::GetName(BSTR* Result) { ReturnText(Result, FName); }

void TFlashDriverBase::GetDescription(BSTR* Result) { ReturnText(Result, FDescription); }

void TFlashDriverBase::GetFileName(BSTR* Result) {
  // The library that holds this code, whatever the host named it.
  std::string name;
  // The address of a function in this module identifies the library that holds it.
  ComCall("GetFileName", [&] { name = OwnLibraryFileName(reinterpret_cast<const void*>(&OwnLibraryFileName)); });
  ReturnText(Result, name);
}

int32_t TFlashDriverBase::GetCapabilities() { return FCapabilities; }

void TFlashDriverBase::LoadConfig() {
  if (!FSink) return;
  GuardedVoid("LoadConfig", [&] {
    for (const TDriverParam& p : FParams) {
      if (p.Key.empty() || p.Store == TDriverParam::psNone) continue;
      WideString key(std::string_view(p.Key));
      if (p.Store == TDriverParam::psInt) {
        // The default goes in from IntDefault when set, else from DefaultInt, and the host may
        // overwrite v.
        int32_t v = p.IntDefault ? p.IntDefault() : p.DefaultInt;
        FSink->ReadInt(key.Get(), &v);
        if (p.SetInt) p.SetInt(v);
      } else {
        WideString v(std::string_view(p.DefaultStr));
        FSink->ReadStr(key.Get(), v.InOut());
        if (p.SetStr) p.SetStr(v.Utf8());
      }
    }
  });
}

void TFlashDriverBase::SaveConfig() {
  if (!FSink) return;
  GuardedVoid("SaveConfig", [&] {
    for (const TDriverParam& p : FParams) {
      // Parameters with Saved false are loaded but never written back.
      if (p.Key.empty() || p.Store == TDriverParam::psNone || !p.Saved) continue;
      WideString key(std::string_view(p.Key));
      if (p.Store == TDriverParam::psInt) {
        int32_t v = p.GetInt ? p.GetInt() : 0;
        FSink->WriteInt(key.Get(), &v);
      } else {
        WideString v(std::string_view(p.GetStr ? p.GetStr() : std::string()));
        FSink->WriteStr(key.Get(), v.Get());
      }
    }
  });
}

const TDriverParam* TFlashDriverBase::OfferedParam(int32_t Index) const {
  if (Index < 0) return nullptr;
  int32_t i = 0;
  for (const TDriverParam& p : FParams)
    if (p.Kind != ekNone && i++ == Index) return &p;
  return nullptr;
}

int32_t TFlashDriverBase::GetParamCount(int32_t* Count) {
  int32_t n = 0;
  // This is the same count OfferedParam indexes over, so the valid indexes run from 0 to n-1.
  for (const TDriverParam& p : FParams) n += p.Kind != ekNone;
  if (Count) *Count = n;
  return 0;
}

void TFlashDriverBase::FillParam(const TDriverParam& P, TConfigElem& Elem) {
  Elem.Kind = P.Kind;
  SetBstr(Elem.Caption, P.Caption);
  switch (P.Kind) {
    case ekInteger:
      // The hint is formatted with Min and Max as its arguments.
      SetBstr(Elem.Hint, FormatEx(P.Hint, P.Min, P.Max));
      Elem.Min = P.Min;
      Elem.Max = P.Max;
      Elem.Value = P.GetInt ? P.GetInt() : 0;
      break;
    case ekList:
      SetBstr(Elem.Hint, P.Hint);
      SetBstr(Elem.Items, P.Items ? P.Items() : std::string());
      SetBstr(Elem.Selected, P.Selected ? P.Selected() : std::string());
      break;
    case ekText:
    case ekFileName:
      SetBstr(Elem.Hint, P.Hint);
      SetBstr(Elem.Text, P.GetStr ? P.GetStr() : std::string());
      break;
    default:
      // Other kinds overwrite Hint only when they have one.
      if (!P.Hint.empty()) SetBstr(Elem.Hint, P.Hint);
      break;
  }
}

int32_t TFlashDriverBase::GetParam(int32_t Index, TConfigElem* Elem) {
  const TDriverParam* p = OfferedParam(Index);
  // A null element and an index past the offered parameters both give 1.
  if (!Elem || !p) return 1;
  return Guarded("GetParam", 1, [&] {
    Elem->Index = Index;
    FillParam(*p, *Elem);
    return 0;
  });
}

int32_t TFlashDriverBase::SetParam(const TConfigElem* Elem) {
  // SetParam returns 0 on every path, including a null element and an unknown index.
  if (!Elem) return 0;
  GuardedVoid("SetParam", [&] {
    const TDriverParam* p = OfferedParam(Elem->Index);
    if (!p) return;
    // An Apply handler takes the whole element and takes precedence over the per-kind handling
    // below.
    if (p->Apply) {
      p->Apply(*Elem);
    } else if (p->Kind == ekInteger) {
      if (p->SetInt) p->SetInt(Elem->Value);
    } else if (p->Kind == ekText || p->Kind == ekFileName) {
      if (p->SetStr) p->SetStr(BstrToUtf8(Elem->Text));
    }
  });
  return 0;
}
