// Script libraries for the loader's tests. One source, built several ways (FIX_MODE):
//   good          note and entry; functions fixadd, fixcount, fixfail, fixglobal
//   nonote        no note at all
//   othernote     a note with another text
//   noentry       the note but no "mvVM"
//   entryfails    "mvVM" answers 1
// Every one writes "<FIX_NAME>.ran" into $TF_FIXLIB_MARKER_DIR when its code runs, so a
// test can see that a refused file never ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "uScriptProcessor_FN_TLB.h"

// Two levels are needed so that FIX_NAME is expanded before it is turned into a string literal.
#define FIX_STR2(x) #x
#define FIX_STR(x) FIX_STR2(x)

namespace {

// Runs as the library is loaded, before any entry point is called. The marker therefore shows that
// the file was loaded at all, even when a later check refuses it. Without the environment
// variable, nothing is written.
__attribute__((constructor)) void MarkLoaded() {
  const char* dir = std::getenv("TF_FIXLIB_MARKER_DIR");
  if (!dir) return;
  const std::string path = std::string(dir) + "/" FIX_STR(FIX_NAME) ".ran";
  // Only the file's existence matters, so it is created empty and closed at once; a failure to
  // create it is ignored.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// kFunctions and kParams are parallel: index i names a function, and kParams[i] is its parameter
// count.
const char* const kFunctions[] = {"fixadd", "fixcount", "fixfail", "fixglobal"};
const int kParams[] = {2, 0, 0, 1};

class TFixLib final : public IVMSfnLib {
 public:
  // The sandbox pointer is stored without taking a reference.
  explicit TFixLib(IVMSSandbox* sandbox) : m_sandbox(sandbox) {}
  HRESULT QueryInterface(const GUID& riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IUnknown::iid || riid == IVMSfnLib::iid) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++m_refs; }
  // The count starts at 1 for the creator's reference. The object deletes itself when the last
  // reference is released.
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetName(BSTR* name) override {
    *name = BstrFromUtf8(FIX_STR(FIX_NAME));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  // A probe only confirms that the name exists. A bind hands out flags 3, the index and a data
  // value of 10*i+1, e.g. fixcount gets index 1 and data 11. It also adds kParams[i] parameters of
  // type 13, named first and second. An unknown name or any other kind gets E_INVALIDARG.
  HRESULT Resolve(int32_t kind, const char* name, uint8_t* pFlags, int32_t* pIndex, int32_t* pData,
                  IVMSVariables* params) override {
    for (int i = 0; i < 4; ++i) {
      if (std::string(name) != kFunctions[i]) continue;
      if (kind == kVMSResolveProbe) return S_OK;
      if (kind != kVMSResolveBind) return E_INVALIDARG;
      if (pFlags) *pFlags = 3;
      if (pIndex) *pIndex = i;
      if (pData) *pData = 10 * i + 1;
      if (params)
        for (int k = 0; k < kParams[i]; ++k) params->Add(k == 0 ? u"first" : u"second", 13, nullptr);
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT Call(int32_t index, const VARIANT* args, int32_t count, VARIANT* result, int32_t data) override {
    // The data must match what Resolve handed out for this index, so a mismatched index and data
    // pair is refused before the result is touched.
    if (data != 10 * index + 1) return E_INVALIDARG;
    VariantClear(result);
    switch (index) {
      case 0:
        if (count != 2 || args[0].vt != VT_R8 || args[1].vt != VT_R8) return E_INVALIDARG;
        *result = MakeVariantR8(args[0].dblVal + args[1].dblVal);
        return S_OK;
      // The counter belongs to this instance, and its first call answers 1.
      case 1: *result = MakeVariantI4(++m_count); return S_OK;
      case 2: return E_FAIL;
      case 3: {
        if (count != 1 || args[0].vt != VT_BSTR || !m_sandbox) return E_INVALIDARG;
        IVMSVariables* globals = nullptr;
        IVMSVariable* v = nullptr;
        if (m_sandbox->GetGlobals(&globals) != S_OK) return E_FAIL;
        const std::string name = BstrToUtf8(args[0].bstrVal);
        // The result was cleared above, so a missing global answers S_OK with an empty value.
        if (globals->Find(name.c_str(), &v) != S_OK) return S_OK;  // absent: the result stays empty
        return v->GetValue(result);
      }
    }
    return E_INVALIDARG;
  }

 private:
  IVMSSandbox* m_sandbox;
  uint32_t m_refs = 1;
  int32_t m_count = 0;
};

}  // namespace

#if FIX_MODE_NOTE == 1
// The regular library note, for the builds that carry one.
VMS_DECLARE_SCRIPT_LIBRARY()
#elif FIX_MODE_NOTE == 2
extern "C" {
// The same layout and name as the library note, but with a different descriptor text, for the
// build that must be refused for its note.
__attribute__((section(".note.mvVM"), used, aligned(4))) const TVMSLibraryNote fix_other_note = {
    5, 6, 1, {'m', 'v', 'V', 'M', 0, 0, 0, 0}, {'m', 'v', 'V', 'M', 'S', 'x', 0, 0}};
}
#endif

#if FIX_MODE_ENTRY
extern "C" __attribute__((visibility("default"))) int32_t mvVM(IVMSSandbox* sandbox, int32_t, IVMSfnLib** lib) {
  // The build whose entry must fail answers 1 before it creates anything.
  if (FIX_MODE_ENTRY == 2) return 1;
  if (!lib) return 1;
  // A failed allocation becomes the answer 1, rather than an exception that crosses the C entry
  // point.
  try {
    *lib = new TFixLib(sandbox);
    return 0;
  } catch (...) {
    return 1;
  }
}
#endif
