/*
 * Compiles script source into an image file and runs named functions of that image through the
 * runtime module's entry point. The module is opened once per process, and its entry is found once
 * and kept. TExecCall prepares the parameter record that the entry receives. TArgs supplies a
 * counted argument block. TFakeHost stands as the context that a script calls back into: it keeps
 * each call in a log under a lock and answers by call code.
 */
#include "uScriptRuntime_testutil.h"

#include <gtest/gtest.h>

#include <cstring>

#include "DynLib.h"
#include "Stream.h"
#include "TestSupport_testutil.h"
#include "uParserPascal.h"
#include "uScriptProcessor.h"

void CompileImage(const std::string& source, const std::string& path) {
  TVMSandbox vm;
  TPascalParser parser;
  parser.Machine = &vm;
  std::string log;
  parser.TextOutput = [&](const std::string& t, uint32_t) { log += t; };
  TMemoryStream src(source);
  parser.ParseTimed(src);
  // ASSERT_EQ returns from this void function on failure, so a source that does not parse never
  // reaches the image or the file.
  ASSERT_EQ(parser.ErrorCode, 0) << "token " << parser.ErrorToken << " line " << parser.ErrorLine << "\n" << source;
  TMemoryStream image;
  // The image is built in memory first; a nonzero answer stops the test before the file is
  // written.
  ASSERT_EQ(vm.WriteImage(image, false), 0);
  WriteFileText(path, std::string_view(reinterpret_cast<const char*>(image.Memory()), static_cast<size_t>(image.Size())));
}

TExecScriptProc ExecScriptEntry() {
  static TDynLib module;
  // A static local initialised by a lambda runs once per process, even with several callers. A
  // failed Open is only reported through EXPECT, and the symbol lookup runs anyway.
  static TExecScriptProc entry = [] {
    EXPECT_TRUE(module.Open(std::string(TF_BIN_DIR) + "/" + kExecModuleName)) << module.Error();
    return reinterpret_cast<TExecScriptProc>(module.Symbol(kExecEntryName));
  }();
  return entry;
}

TExecCall::TExecCall(const std::string& image, const std::string& function, int32_t* running) {
  // Zero-filling first means each field not set below is zero. Copying at most kExecNameSize-1
  // bytes leaves the last byte at that zero, so a longer name is cut short but stays terminated.
  std::memset(&Param, 0, sizeof Param);
  Param.pRunning = running;
  std::strncpy(Param.ImagePath, image.c_str(), kExecNameSize - 1);
  std::strncpy(Param.FunctionName, function.c_str(), kExecNameSize - 1);
}

// The block is counted in 64-bit words, which aligns the VARIANT items to 8 bytes. The byte size
// is rounded up, e.g. 20 bytes gives (20+7)/8 = 3 words, or 24 bytes.
TArgs::TArgs(const std::vector<VARIANT>& items) : m_block((ExecArgsSize(static_cast<int32_t>(items.size())) + 7) / 8) {
  Get()->Count = static_cast<int32_t>(items.size());
  Get()->Reserved = 0;
  VARIANT* el = ExecArgItems(Get());
  // Plain VARIANT copies, so strings inside the items now belong to this block and are freed by
  // the destructor; the caller must not clear its own copies as well.
  for (size_t i = 0; i < items.size(); ++i) el[i] = items[i];
}

TArgs::~TArgs() {
  VARIANT* el = ExecArgItems(Get());
  for (int32_t i = 0; i < Get()->Count; ++i) VariantClear(&el[i]);
}

// AddRef and Release always answer 1, so handing out this pointer without counting is harmless,
// and the host must outlive every use.
HRESULT TFakeHost::QueryInterface(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  if (iid == IUnknown::iid || iid == IVMSContext::iid)
    *obj = static_cast<IVMSContext*>(this);
  else if (iid == IVMSHostCall::iid)
    *obj = static_cast<IVMSHostCall*>(this);
  else {
    *obj = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT TFakeHost::GetInterface(const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!(iid == IVMSHostCall::iid)) return E_NOINTERFACE;
  *obj = static_cast<IVMSHostCall*>(this);
  return S_OK;
}

HRESULT TFakeHost::HostCall(int32_t code, const TExecArgs* args, VARIANT* result, int32_t) {
  // Element 0 is not recorded. Fewer than four elements are refused before anything is logged.
  if (!args || args->Count < 4) return E_INVALIDARG;
  TCallRecord rec{code, {}};
  const VARIANT* el = ExecArgItems(args);
  for (int i = 1; i < 4; ++i) {
    const VARIANT& v = el[i];
    if (v.vt == VT_BSTR)
      rec.Args.push_back(BstrToUtf8(v.bstrVal));
    else if (v.vt == VT_I4)
      rec.Args.push_back(std::to_string(v.lVal));
    else if (v.vt == VT_R8)
      rec.Args.push_back(std::to_string(static_cast<long long>(v.dblVal)));
    else
      rec.Args.push_back(v.vt == VT_EMPTY ? "" : "?");
  }
  {
    // Calls is appended under Lock, so a reader that holds Lock sees only whole records.
    std::lock_guard<std::mutex> g(Lock);
    Calls.push_back(rec);
  }
  VariantClear(result);
  switch (code) {
    case kHostCallCloseForm: *result = MakeVariantI4(0); return S_OK;
    case kHostCallSetProperty: *result = MakeVariantI4(0); return S_OK;
    case kHostCallGetProperty: *result = MakeVariantBstr(Utf8ToUtf16(PropertyValue)); return S_OK;
    case kHostCallMessageBox: *result = MakeVariantI4(MessageBoxAnswer); return S_OK;
  }
  // Any other code is still logged, but it answers E_NOTIMPL with an empty result.
  return E_NOTIMPL;
}
