// The script compiler's speed on generated scripts of growing size, and the machine
// against Lua 5.4 on programs compiled from their sources. Prints figures; not a test.
#include "LuaYardstick.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "TStream.h"
#include "uParserPascal.h"
#include "uScriptProcessor.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Functions of ten lines with a loop, an if with else, calls and long expressions.
std::string Generate(int lines) {
  std::string s;
  int n = 0, count = 0;
  while (count < lines) {
    s += "function f" + std::to_string(n) + "(a, b): integer;\nbegin\n  s := a;\n  i := 0;\n";
    s += "  while (i < b) do begin\n";
    s += "    if (i > 2) then begin s := s + i * 2 - a / 3 + (b - 1) * 4 - i * i / 7; end else begin s := s - 1; end;\n";
    s += "    i := i + 1;\n  end;\n";
    s += n > 0 ? "  result := s + f" + std::to_string(n - 1) + "(i, 1) * 2;\n" : "  result := s;\n";
    s += "end;\n";
    count += 10;
    ++n;
  }
  return s;
}

void CompileSpeed(int lines) {
  const std::string src = Generate(lines);
  double bestParse = 1e9, bestImage = 1e9;
  size_t imageSize = 0;
  for (int round = 0; round < (lines >= 100000 ? 2 : 5); ++round) {
    TVMSandbox vm;
    TPascalParser parser;
    parser.Machine = &vm;
    TMemoryStream in(src);
    auto t0 = std::chrono::steady_clock::now();
    parser.ParseTimed(in);
    const double parse = Seconds(t0);
    if (parser.ErrorCode != 0) {
      std::printf("compile failed: %d at %s line %d\n", parser.ErrorCode, parser.ErrorToken.c_str(), parser.ErrorLine);
      std::exit(1);
    }
    TMemoryStream image;
    t0 = std::chrono::steady_clock::now();
    if (vm.WriteImage(image, false) != 0) std::exit(1);
    bestImage = std::min(bestImage, Seconds(t0));
    bestParse = std::min(bestParse, parse);
    imageSize = image.Data().size();
  }
  std::printf("%7d lines: parse and code generation %8.2f ms, image %7.2f ms (%zu bytes); %9.0f lines/s\n", lines,
              bestParse * 1000, bestImage * 1000, imageSize, lines / (bestParse + bestImage));
}

const char* const kSum =
    "function main: integer; begin s := 0; i := 1; while (i <= 1000000) do begin s := s + i; i := i + 1; end; end;";
const char* const kFib =
    "function fib(n): integer; begin if (n < 2) then begin result := n; end else begin "
    "result := fib(n - 1) + fib(n - 2); end; end;\nfunction main: integer; begin r := fib(25); end;";
const char* const kText =
    "function main: integer; begin s := ''; i := 0; while (i < 20000) do begin s := s + 'piece' + i; "
    "i := i + 1; end; end;";

const char* const kLua = R"LUA(
local function best(f)
  local b = math.huge
  for _ = 1, 5 do local t0 = os.clock(); f(); b = math.min(b, os.clock() - t0) end
  return b
end
print("sum", best(function() s = 0; i = 1; while i <= 1000000 do s = s + i; i = i + 1 end end))
function fib(n) if n < 2 then return n else return fib(n - 1) + fib(n - 2) end end
print("fib", best(function() r = fib(25) end))
print("text", best(function() s = ""; i = 0; while i < 20000 do s = s .. "piece" .. i; i = i + 1 end end))
)LUA";

std::map<std::string, double> RunLua() { return RunLuaYardstick(kLua); }

double RunCompiled(const char* source) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    TVMSandbox vm;
    TPascalParser parser;
    parser.Machine = &vm;
    TMemoryStream in{std::string(source)};
    parser.ParseTimed(in);
    TFunction* main = nullptr;
    if (parser.ErrorCode != 0 || vm.Functions.FindFunction("main", main) != S_OK) {
      std::printf("compile failed: %d at %s\n", parser.ErrorCode, parser.ErrorToken.c_str());
      std::exit(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (vm.RunFunction(main, true) != S_OK) {
      std::printf("run failed: %s\n", VMErrorText(vm.LastError.Code).c_str());
      std::exit(1);
    }
    best = std::min(best, Seconds(t0));
  }
  return best;
}

}  // namespace

int main() {
  for (int lines : {1000, 10000, 100000}) CompileSpeed(lines);
  const auto lua = RunLua();
  for (auto [name, src] : {std::pair{"sum", kSum}, std::pair{"fib", kFib}, std::pair{"text", kText}}) {
    const double ours = RunCompiled(src);
    const auto it = lua.find(name);
    if (it == lua.end())
      std::printf("%-5s compiled %8.2f ms   lua5.4 not available\n", name, ours * 1000);
    else
      std::printf("%-5s compiled %8.2f ms   lua5.4 %8.2f ms   ratio %.2f\n", name, ours * 1000, it->second * 1000,
                  ours / it->second);
  }
  return 0;
}
