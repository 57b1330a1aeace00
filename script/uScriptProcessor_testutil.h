// Builds instruction lists for the machine's tests.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "uScriptProcessor.h"

struct TAsm {
  uint8_t op;
  int32_t operand = 0;
  Variant constant = Variant();
};

// Appends the instructions to Fn, each with the line 100 + its position.
void Assemble(TFunction* fn, std::initializer_list<TAsm> code);
// A script function with NParams parameters "p0", "p1", ...
TFunction* AddScriptFunction(TVMSandbox& vm, const std::string& name, int nParams, std::initializer_list<TAsm> code);

// An in-process library object: records its calls and answers CallResult.
class TFakeLib final : public TComObjectNoRef<IVMSfnLib> {
 public:
  explicit TFakeLib(std::string name = "fake") : name(std::move(name)) {}
  std::string name;
  HRESULT callResult = S_OK;
  std::vector<Variant> lastArgs;
  int32_t lastIndex = -1, lastData = -1;
  std::function<void()> onCall;  // runs inside each call
  HRESULT GetName(BSTR* out) override;
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Resolve(int32_t, const char*, uint8_t*, int32_t*, int32_t*, IVMSVariables*) override { return E_INVALIDARG; }
  HRESULT Call(int32_t index, const VARIANT* args, int32_t count, VARIANT* result, int32_t data) override;
};
