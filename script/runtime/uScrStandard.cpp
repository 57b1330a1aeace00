// The script function library "ScrStandard": status text, message boxes, a serial port
// and the script form's host calls. Built as "ScrStandard.vpd" beside the program.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "SerialPort.h"
#include "uScriptExec.h"
#include "uScriptPipe.h"
#include "uScriptProcessor_FN_TLB.h"

VMS_DECLARE_SCRIPT_LIBRARY()

namespace {

struct TConstant {
  const char16_t* name;
  int32_t value;
};
constexpr TConstant kConstants[] = {
    {u"MB_OK", MB_OK},     {u"MB_OKCANCEL", MB_OKCANCEL}, {u"MB_YESNO", MB_YESNO}, {u"MB_TOPMOST", MB_TOPMOST},
    {u"IDOK", IDOK},       {u"IDCANCEL", IDCANCEL},       {u"IDYES", IDYES},       {u"IDNO", IDNO},
    {u"br110", 1},         {u"br300", 2},                 {u"br600", 3},           {u"br1200", 4},
    {u"br2400", 5},        {u"br4800", 6},                {u"br9600", 7},          {u"br14400", 8},
    {u"br19200", 9},       {u"br38400", 10},              {u"br56000", 11},        {u"br57600", 12},
    {u"br115200", 13},     {u"br128000", 14},             {u"br256000", 15},       {u"db5", 1},
    {u"db6", 2},           {u"db7", 3},                   {u"db8", 4},             {u"sb1", 0},
    {u"sb2", 2},           {u"paNone", 0},                {u"paOdd", 1},           {u"paEven", 2},
    {u"paMark", 3},        {u"paSpace", 4},
};

constexpr int32_t ConstantOf(std::u16string_view name) {
  for (const TConstant& c : kConstants)
    if (name == c.name) return c.value;
  throw "no such constant";  // fails the build in a constant expression
}

// What ComOpen takes for an argument left out: the robot's own 2400 baud, 8N1.
constexpr int32_t kDefaultBaud = ConstantOf(u"br2400");
constexpr int32_t kDefaultDataBits = ConstantOf(u"db8");
constexpr int32_t kDefaultParity = ConstantOf(u"paNone");
constexpr int32_t kDefaultStopBits = ConstantOf(u"sb1");

// What the library gives the machine. The machine only stores these; the image carries
// a function's flags and the constants, so a change here changes the images.
// A function's flags: bit 0 as every function has from its creation, bit 1 marks one
// that a library supplies.
constexpr uint8_t kFnFlagDeclared = 0x01;
constexpr uint8_t kFnFlagLibrary = 0x02;
// A parameter's type code is the one the compiler declares every script variable with
// (the Variant type number of a plain interface). A constant keeps the type code of a new
// variable (that of a single) and gets a constant's flags: no bit 0, no script assigns it.
constexpr int32_t kParamTypeCode = VT_UNKNOWN;
constexpr int32_t kConstantTypeCode = VT_R4;
constexpr uint8_t kConstantFlags = 0x00;

constexpr int kMaxParams = 5;

constexpr int kDefaultReadMs = 500;
constexpr int kWaitStepMs = 10;
// The longest wait that ComRead is given: an hour.
constexpr int64_t kMaxReadMs = 60 * 60 * 1000;

// A host call's argument elements: 0 unused, then up to three arguments.
constexpr int32_t kHostCallElements = 4;

bool Missing(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_NULL; }

// A whole number from a script value; Fallback when it has none.
int64_t IntOf(const VARIANT& v, int64_t fallback) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4:
    case VT_INT: return v.lVal;
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4:
    case VT_UINT: return v.ulVal;
    case VT_I8: return v.llVal;
    case VT_UI8: return static_cast<int64_t>(v.ullVal);
    case VT_BOOL: return v.boolVal ? -1 : 0;
    case VT_R4: return std::isfinite(v.fltVal) ? static_cast<int64_t>(std::nearbyint(v.fltVal)) : fallback;
    case VT_R8: return std::isfinite(v.dblVal) && std::fabs(v.dblVal) < 9e18 ? static_cast<int64_t>(std::nearbyint(v.dblVal)) : fallback;
    default: return fallback;
  }
}

// The bytes of a script text, as the script holds them.
std::string BytesOf(const VARIANT& v) {
  if (v.vt == VT_BSTR) return BstrToUtf8(v.bstrVal);
  if (Missing(v)) return {};
  if (v.vt == VT_R8) {
    const double d = v.dblVal;
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  }
  return std::to_string(IntOf(v, 0));
}

// Handed to the machine through an out-pointer, which adopts the first reference.
class TScrStandard final : public TComObject<IVMSfnLib, IVMSRunEnd> {
 public:
  explicit TScrStandard(IVMSSandbox* sandbox) : TComObject(1) {
    if (!sandbox) return;
    IUnknown* attached = nullptr;
    if (sandbox->GetAttached(&attached) == S_OK && attached) {
      void* p = nullptr;
      if (attached->QueryInterface(IVMSContext::iid, &p) == S_OK) m_context = static_cast<IVMSContext*>(p);
      if (attached->QueryInterface(IVMSRunControl::iid, &p) == S_OK) m_control = static_cast<IVMSRunControl*>(p);
    }
    AddConstants(sandbox);
  }
  ~TScrStandard() override {
    if (m_control) {
      m_control->UnadviseRunEnd(this);
      m_control->Release();
    }
    if (m_context) m_context->Release();
  }

  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = BstrFromUtf8("ScrStandard");
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }

  HRESULT Resolve(int32_t kind, const char* name, uint8_t* pFlags, int32_t* pIndex, int32_t* pData,
                  IVMSVariables* params) override;
  HRESULT Call(int32_t index, const VARIANT* args, int32_t count, VARIANT* result, int32_t) override;

  void RunEnded() override { ComClose(); }

  // What the functions' rows call.

  // Host call Code with the arguments at elements 1.. (element 0 unused); Fallback when
  // there is no host to ask.
  HRESULT Host(int32_t code, std::initializer_list<const VARIANT*> items, VARIANT* result, VARIANT fallback) {
    // Element 0 is the host's; a row that passes more than the rest would write past the block.
    if (items.size() >= static_cast<size_t>(kHostCallElements)) {
      VariantClear(&fallback);
      return E_INVALIDARG;
    }
    IVMSHostCall* host = HostCall();
    if (!host) {
      *result = fallback;
      return S_OK;
    }
    VariantClear(&fallback);
    const int32_t n = kHostCallElements;
    std::unique_ptr<unsigned char[]> block(new unsigned char[ExecArgsSize(n)]());
    auto* array = reinterpret_cast<TExecArgs*>(block.get());
    array->Count = n;
    VARIANT* el = ExecArgItems(array);
    for (int32_t i = 0; i < n; ++i) VariantInit(&el[i]);
    int32_t k = 1;
    for (const VARIANT* v : items) VariantCopy(&el[k++], v);
    HRESULT r = E_FAIL;
    try {
      r = host->HostCall(code, array, result, 0);
    } catch (...) {
    }
    for (int32_t i = 0; i < n; ++i) VariantClear(&el[i]);
    host->Release();
    // A host call that fails does not end the script; the result tells.
    if (FAILED(r)) {
      VariantClear(result);
      *result = MakeVariantI4(r);
    }
    return S_OK;
  }

  HRESULT MessageBox(const VARIANT* args, VARIANT* result) {
    if (IVMSHostCall* h = HostCall()) {
      h->Release();
      VARIANT flags = MakeVariantI4(static_cast<int32_t>(IntOf(args[3], MB_OK)));
      const HRESULT r = Host(kHostCallMessageBox, {&args[1], &args[2], &flags}, result, MakeVariantI4(IDCANCEL));
      VariantClear(&flags);
      return r;
    }
    // No one to ask: the text goes to the log and nobody agreed.
    ScriptPipeWrite(BytesOf(args[2]) + ": " + BytesOf(args[1]) + "\r\n");
    *result = MakeVariantI4(IDCANCEL);
    return S_OK;
  }

  int32_t ComOpen(const VARIANT* a) {
    const int64_t baud = IntOf(a[0], kDefaultBaud), bits = IntOf(a[1], kDefaultDataBits),
                  parity = IntOf(a[2], kDefaultParity), stop = IntOf(a[3], kDefaultStopBits);
    int64_t port = Missing(a[4]) ? 1 : IntOf(a[4], 1);
    if (port == 0 || port == -1) port = 1;
    TSerialFormat f;
    f.Baud = SerialBaudOfIndex(static_cast<int>(std::clamp<int64_t>(baud, -1, 99)));
    std::string bad;
    if (f.Baud == 0) bad = "baud rate index " + std::to_string(baud);
    if (bits < 1 || bits > 4) bad = "data bits index " + std::to_string(bits);
    if (parity < 0 || parity > 4) bad = "parity index " + std::to_string(parity);
    if (stop != 0 && stop != 2) bad = "stop bits index " + std::to_string(stop);
    if (port < 1 || port > 99) bad = "port number " + std::to_string(port);
    const std::string name = "COM" + std::to_string(port);
    if (!bad.empty()) {
      ScriptPipeWrite("ComOpen: " + name + ": no " + bad + "\r\n");
      return -1;
    }
    f.DataBits = static_cast<uint8_t>(4 + bits);
    f.Parity = static_cast<TParity>(parity);
    f.StopBits = stop == 0 ? TStopBits::One : TStopBits::Two;
    std::lock_guard<std::mutex> g(m_portLock);
    try {
      m_port.Open(name, f);
    } catch (const std::exception& e) {
      ScriptPipeWrite(std::string("ComOpen: ") + e.what() + "\r\n");
      return -1;
    }
    if (m_control) m_control->AdviseRunEnd(this);
    return 0;
  }

  int32_t ComWrite(const std::string& bytes) {
    std::lock_guard<std::mutex> g(m_portLock);
    if (!m_port.IsOpen()) return -1;
    try {
      m_port.Write(bytes.data(), bytes.size());
      m_port.Drain();
      return static_cast<int32_t>(bytes.size());
    } catch (const std::exception&) {
      return -1;
    }
  }

  // What arrives within Ms; the wait ends early when the script is stopped.
  std::string ComRead(int ms) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      {
        std::lock_guard<std::mutex> g(m_portLock);
        if (!m_port.IsOpen()) return got;
        try {
          const int step = static_cast<int>(std::clamp<int64_t>(left, 0, kWaitStepMs));
          got.append(buf, m_port.ReadFor(buf, sizeof buf, step));
        } catch (const std::exception&) {
          return got;
        }
      }
      if (left <= 0 || !Running()) return got;
    }
  }

  void ComClose() {
    std::lock_guard<std::mutex> g(m_portLock);
    m_port.Close();
  }

 private:
  bool Running() const { return !m_control || m_control->Running() != 0; }

  IVMSHostCall* HostCall() {
    if (!m_context) return nullptr;
    void* p = nullptr;
    if (m_context->GetInterface(IVMSHostCall::iid, &p) != S_OK || !p) return nullptr;
    return static_cast<IVMSHostCall*>(p);
  }

  void AddConstants(IVMSSandbox* sandbox) {
    IVMSVariables* globals = nullptr;
    if (sandbox->GetGlobals(&globals) != S_OK || !globals) return;
    for (const TConstant& c : kConstants) {
      int32_t at = -1;
      if (globals->IndexOf(c.name, &at) == S_OK) continue;  // the image holds it already
      if (globals->Add(c.name, kConstantTypeCode, &at) != S_OK) continue;
      IVMSVariable* v = nullptr;
      if (globals->GetItem(at, &v) != S_OK || !v) continue;
      VARIANT value = MakeVariantI4(c.value);
      v->SetValue(&value);
      v->SetFlags(kConstantFlags);
    }
  }

  IVMSContext* m_context = nullptr;
  IVMSRunControl* m_control = nullptr;
  std::mutex m_portLock;
  TSerialPort m_port;
};

// One row per script function: its name (lower case, as the machine asks for it), its
// parameters in order, and what a call does. Run gets one argument per parameter and a
// cleared result; an exception it raises gives the result -1. The machine calls a row
// by its index, which it asks for again at each binding.
struct TFunctionRow {
  const char* name;
  const char16_t* params[kMaxParams];
  HRESULT (*run)(TScrStandard& lib, const VARIANT* args, VARIANT* result);
};

const TFunctionRow kFunctions[] = {
    {"status", {u"Text"},
     [](TScrStandard&, const VARIANT* a, VARIANT* r) {
       ScriptPipeWrite(BytesOf(a[0]));
       *r = MakeVariantI4(0);
       return S_OK;
     }},
    {"messagebox", {u"Handle", u"Text", u"Caption", u"Flags"},
     [](TScrStandard& lib, const VARIANT* a, VARIANT* r) { return lib.MessageBox(a, r); }},
    {"comopen", {u"Baud", u"DataBits", u"Parity", u"StopBits", u"Port"},
     [](TScrStandard& lib, const VARIANT* a, VARIANT* r) {
       *r = MakeVariantI4(lib.ComOpen(a));
       return S_OK;
     }},
    {"comwrite", {u"Text"},
     [](TScrStandard& lib, const VARIANT* a, VARIANT* r) {
       *r = MakeVariantI4(lib.ComWrite(BytesOf(a[0])));
       return S_OK;
     }},
    {"comread", {u"Timeout"},
     [](TScrStandard& lib, const VARIANT* a, VARIANT* r) {
       const int64_t ms = Missing(a[0]) ? kDefaultReadMs : IntOf(a[0], kDefaultReadMs);
       *r = MakeVariantBstr(Utf8ToUtf16(lib.ComRead(static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxReadMs)))));
       return S_OK;
     }},
    {"comclose", {},
     [](TScrStandard& lib, const VARIANT*, VARIANT* r) {
       lib.ComClose();
       *r = MakeVariantI4(0);
       return S_OK;
     }},
    {"formclose", {},
     [](TScrStandard& lib, const VARIANT*, VARIANT* r) {
       return lib.Host(kHostCallCloseForm, {}, r, MakeVariantI4(0));
     }},
    {"setproperty", {u"Component", u"Property", u"Value"},
     [](TScrStandard& lib, const VARIANT* a, VARIANT* r) {
       return lib.Host(kHostCallSetProperty, {&a[0], &a[1], &a[2]}, r, MakeVariantI4(E_INVALIDARG));
     }},
    {"getproperty", {u"Component", u"Property"},
     [](TScrStandard& lib, const VARIANT* a, VARIANT* r) {
       return lib.Host(kHostCallGetProperty, {&a[0], &a[1]}, r, MakeVariantBstr(u""));
     }},
};

int32_t ParamCount(const TFunctionRow& f) {
  int32_t n = 0;
  while (n < kMaxParams && f.params[n]) ++n;
  return n;
}

HRESULT TScrStandard::Resolve(int32_t kind, const char* name, uint8_t* pFlags, int32_t* pIndex, int32_t* pData,
                              IVMSVariables* params) {
  if (!name) return E_INVALIDARG;
  const std::string n(name);
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kFunctions)); ++i) {
    const TFunctionRow& f = kFunctions[i];
    if (n != f.name) continue;
    if (kind == kVMSResolveProbe) return S_OK;
    if (kind != kVMSResolveBind) return E_INVALIDARG;
    if (pFlags) *pFlags = kFnFlagDeclared | kFnFlagLibrary;
    if (pIndex) *pIndex = i;
    if (pData) *pData = 0;
    if (params)
      for (int32_t k = 0; k < ParamCount(f); ++k) params->Add(f.params[k], kParamTypeCode, nullptr);
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT TScrStandard::Call(int32_t index, const VARIANT* args, int32_t count, VARIANT* result, int32_t) {
  if (!result || index < 0 || index >= static_cast<int32_t>(std::size(kFunctions))) return E_INVALIDARG;
  const TFunctionRow& f = kFunctions[index];
  if (count != ParamCount(f) || (count > 0 && !args)) return E_INVALIDARG;
  try {
    VariantClear(result);
    return f.run(*this, args, result);
  } catch (...) {
    VariantClear(result);
    *result = MakeVariantI4(-1);
  }
  return S_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t mvVM(IVMSSandbox* sandbox, int32_t, IVMSfnLib** lib) {
  if (!lib) return 1;
  try {
    *lib = new TScrStandard(sandbox);
    return 0;
  } catch (...) {
    return 1;
  }
}
