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
