// Compiles script texts for the compiler's tests and writes their code as listings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "uParserPascal.h"

struct TCompiled {
  int32_t Code = 0;  // ErrorCode after the parse
  std::string Token;
  int64_t Pos = 0;
  int32_t Line = 0;
  int64_t FaultPos = 0;  // where the parser found the error
  int32_t FaultLine = 0;
  std::unique_ptr<TVMSandbox> Machine;
};

// A fresh machine and compiler for Source, as the host makes them.
TCompiled CompileScript(const std::string& source);
// The code of function Name, one line per instruction: "0 PUSHGV a", "3 JMPS 6",
// "1 PUSHC 1.0", "0 PUSHC 'ab'", "2 PUSHC Unassigned", "4 CALL f"; lines joined by "\n".
std::string Listing(TVMSandbox& vm, const std::string& name);
// The same listings, but of the images the machines write, read by the independent
// python reader (one run for all).
struct TListed {
  TVMSandbox* Machine;
  std::string Function;
};
std::vector<std::string> PythonListings(const std::vector<TListed>& items);
