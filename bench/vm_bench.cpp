// The script machine against Lua 5.4 on the same small programs, and the speed of the
// compiled image's writer and reader. Prints figures; not a test.
//
// Until the compiler can translate them, a small assembler below builds the instruction
// lists that the code generator emits for these scripts:
//   sum:  s := 0; i := 1; while (i <= 1000000) do begin s := s + i; i := i + 1; end;
//   fib:  function fib(n); begin if (n < 2) then begin result := n; end
//         else begin result := fib(n - 1) + fib(n - 2); end; end;   r := fib(25);
//   text: s := ''; i := 0; while (i < 20000) do begin s := s + 'piece' + i; i := i + 1; end;
#include "LuaYardstick.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "uScriptProcessor.h"

namespace {

struct Op {
  uint8_t op;
  int32_t operand = 0;
  Variant constant = Variant();
};

TFunction* Build(TVMSandbox& vm, const char* name, int params, const std::vector<Op>& code) {
  TFunction* fn = nullptr;
  vm.Functions.AddFunction(name, 1, fn);
  for (int i = 0; i < params; ++i) fn->Params.AddVariable("n", 13);
  for (const Op& o : code) {
    TInstruction* in = nullptr;
    fn->AddInstruction(o.op, 1, in);
    in->Operand = o.operand;
    in->Constant = o.constant;
  }
  return fn;
}

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of five runs of Fn in a fresh machine made by Make; checks the result once.
template <class Make, class Check>
double BestOfFive(Make make, Check check) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    TVMSandbox vm;
    TFunction* main = make(vm);
    const auto t0 = std::chrono::steady_clock::now();
    const HRESULT hr = vm.RunFunction(main, true);
    best = std::min(best, Seconds(t0));
    if (hr != S_OK || !check(vm)) {
      std::printf("run failed: %s\n", VMErrorText(vm.LastError.Code).c_str());
      std::exit(1);
    }
  }
  return best;
}

TFunction* MakeSum(TVMSandbox& vm) {
  vm.Globals.AddVariable("s", 13);
  vm.Globals.AddVariable("i", 13);
  return Build(vm, "main", 0,
               {{opPUSHC, 0, 0.0}, {opPOPGV, 0}, {opPUSHC, 0, 1.0}, {opPOPGV, 1}, {opPUSHGV, 1},
                {opPUSHC, 0, 1000000.0}, {opLTE}, {opJMPS, 17}, {opPUSHGV, 0}, {opPUSHGV, 1}, {opADD}, {opPOPGV, 0},
                {opPUSHGV, 1}, {opPUSHC, 0, 1.0}, {opADD}, {opPOPGV, 1}, {opJMP, 4}, {opNOP}});
}

TFunction* MakeFib(TVMSandbox& vm) {
  vm.Globals.AddVariable("r", 13);
  TFunction* main = Build(vm, "main", 0, {{opPUSHC, 0, 25.0}, {opCALL, 1}, {opPUSHFNR, 1}, {opPOPGV, 0}});
  Build(vm, "fib", 1,
        {{opPUSHPV, 0}, {opPUSHC, 0, 2.0}, {opLTH}, {opJMPS, 7}, {opPUSHPV, 0}, {opPOPFNR}, {opJMP, 20}, {opNOP},
         {opPUSHPV, 0}, {opPUSHC, 0, 1.0}, {opSUB}, {opCALL, 1}, {opPUSHFNR, 1}, {opPUSHPV, 0}, {opPUSHC, 0, 2.0},
         {opSUB}, {opCALL, 1}, {opPUSHFNR, 1}, {opADD}, {opPOPFNR}, {opNOP}});
  return main;
}

TFunction* MakeText(TVMSandbox& vm) {
  vm.Globals.AddVariable("s", 13);
  vm.Globals.AddVariable("i", 13);
  return Build(vm, "main", 0,
               {{opPUSHC, 0, Variant("")}, {opPOPGV, 0}, {opPUSHC, 0, 0.0}, {opPOPGV, 1}, {opPUSHGV, 1},
                {opPUSHC, 0, 20000.0}, {opLTH}, {opJMPS, 19}, {opPUSHGV, 0}, {opPUSHC, 0, Variant("piece")}, {opADD},
                {opPUSHGV, 1}, {opADD}, {opPOPGV, 0}, {opPUSHGV, 1}, {opPUSHC, 0, 1.0}, {opADD}, {opPOPGV, 1},
                {opJMP, 4}, {opNOP}});
}

const char* const kLua = R"LUA(
local function best(f)
  local b = math.huge
  for _ = 1, 5 do
    local t0 = os.clock()
    f()
    b = math.min(b, os.clock() - t0)
  end
  return b
end
print("sum", best(function()
  s = 0; i = 1
  while i <= 1000000 do s = s + i; i = i + 1 end
  assert(s == 500000500000)
end))
function fib(n) if n < 2 then return n else return fib(n - 1) + fib(n - 2) end end
print("fib", best(function() r = fib(25); assert(r == 75025) end))
print("text", best(function()
  s = ""; i = 0
  while i < 20000 do s = s .. "piece" .. i; i = i + 1 end
  assert(#s == 20000 * 5 + 88890)
end))
)LUA";

std::map<std::string, double> RunLua() { return RunLuaYardstick(kLua); }

void Report(const char* name, double ours, const std::map<std::string, double>& lua) {
  auto it = lua.find(name);
  if (it == lua.end()) {
    std::printf("%-6s ours %8.2f ms   lua5.4 not available\n", name, ours * 1000);
    return;
  }
  std::printf("%-6s ours %8.2f ms   lua5.4 %8.2f ms   ratio %.2f\n", name, ours * 1000, it->second * 1000,
              ours / it->second);
}

void ImageSpeed() {
  TVMSandbox vm;
  for (int g = 0; g < 200; ++g) vm.Globals.AddVariable("global" + std::to_string(g), 13)->Value = Variant(g * 1.5);
  for (int f = 0; f < 500; ++f) {
    TFunction* fn = nullptr;
    vm.Functions.AddFunction("function" + std::to_string(f), 1, fn);
    fn->Params.AddVariable("a", 13);
    for (int k = 0; k < 400; ++k) {
      TInstruction* in = nullptr;
      fn->AddInstruction(static_cast<uint8_t>(k % 3 == 0 ? opPUSHC : k % 3 == 1 ? opPUSHGV : opADD), k, in);
      in->Operand = k % 3 == 1 ? k % 200 : 0;
      if (k % 3 == 0) in->Constant = k % 2 ? Variant(k * 0.25) : Variant("text " + std::to_string(k));
    }
  }
  double bestWrite = 1e9, bestRead = 1e9;
  std::string image;
  for (int round = 0; round < 5; ++round) {
    TMemoryStream s;
    auto t0 = std::chrono::steady_clock::now();
    if (vm.WriteImage(s, false) != 0) std::exit(1);
    bestWrite = std::min(bestWrite, Seconds(t0));
    image = s.Bytes();
    TVMSandbox back;
    TMemoryStream in{std::string_view(image)};
    t0 = std::chrono::steady_clock::now();
    if (back.ReadImage(in) != 0) std::exit(1);
    bestRead = std::min(bestRead, Seconds(t0));
  }
  // The body's size: the header is "VMPS", the version and the counted notice.
  int32_t noticeLen = 0;
  std::memcpy(&noticeLen, image.data() + 12, 4);
  const size_t header = 16 + static_cast<size_t>(noticeLen);
  std::vector<Bytef> body(64u << 20);
  uLongf bodySize = body.size();
  uncompress(body.data(), &bodySize, reinterpret_cast<const Bytef*>(image.data() + header), image.size() - header);
  std::printf("image  %.0f instructions: body %lu bytes, image %zu bytes; write %.2f ms (%.1f MB/s of body), "
              "read %.2f ms (%.1f MB/s of body)\n",
              500.0 * 400, static_cast<unsigned long>(bodySize), image.size(), bestWrite * 1000,
              bodySize / bestWrite / 1e6, bestRead * 1000, bodySize / bestRead / 1e6);
}

}  // namespace

int main() {
  const auto lua = RunLua();
  Report("sum", BestOfFive(MakeSum, [](TVMSandbox& vm) { return vm.Globals.Item(0)->Value == Variant(500000500000.0); }),
         lua);
  Report("fib", BestOfFive(MakeFib, [](TVMSandbox& vm) { return vm.Globals.Item(0)->Value == Variant(75025.0); }), lua);
  Report("text", BestOfFive(MakeText,
                            [](TVMSandbox& vm) { return vm.Globals.Item(0)->Value.AsString().size() == 20000 * 5 + 88890; }),
         lua);
  ImageSpeed();
  return 0;
}
