/*
 * Builds test fixtures for the script machine. AddScriptFunction registers a named function, gives
 * it parameters "p0", "p1" and so on, then lets Assemble append each TAsm as an instruction.
 * TFakeLib records what each Call receives, runs onCall, and answers "done" with callResult.
 */
#include "uScriptProcessor_testutil.h"

void Assemble(TFunction* fn, std::initializer_list<TAsm> code) {
  for (const TAsm& a : code) {
    int32_t n = 0;
    fn->InstructionCount(n);
    TInstruction* in = nullptr;
    fn->AddInstruction(a.op, 100 + n, in);
    in->Operand = a.operand;
    in->Constant = a.constant;
  }
}

TFunction* AddScriptFunction(TVMSandbox& vm, const std::string& name, int nParams, std::initializer_list<TAsm> code) {
  TFunction* fn = nullptr;
  if (vm.Functions.AddFunction(name, 1, fn) != S_OK) return nullptr;
  for (int i = 0; i < nParams; ++i) fn->Params.AddVariable("p" + std::to_string(i), 13);
  Assemble(fn, code);
  return fn;
}

HRESULT TFakeLib::GetName(BSTR* out) {
  *out = BstrFromUtf8(name);
  return S_OK;
}

HRESULT TFakeLib::Call(int32_t index, const VARIANT* args, int32_t count, VARIANT* result, int32_t data) {
  lastIndex = index;
  lastData = data;
  lastArgs.clear();
  for (int32_t i = 0; i < count; ++i) lastArgs.push_back(VariantFromOle(args[i]));
  if (onCall) onCall();
  // Any earlier contents of the result are released before they are overwritten.
  VariantClear(result);
  *result = MakeVariantBstr(u"done");
  return callResult;
}
