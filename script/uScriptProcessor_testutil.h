// Builds instruction lists for the machine's tests.
#pragma once

#include <initializer_list>
#include <string>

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
