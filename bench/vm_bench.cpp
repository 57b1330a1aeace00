// The script engine against Lua 5.4 on the same programs, in CPU time:
//  - "machine": the compiled program run by the machine in this process, against the
//    same work in Lua (locals, timed inside Lua);
//  - "process": tfscript running the script file against lua5.4 running the Lua file,
//    whole processes (start-up, compile and run);
//  - start-up: tfscript on an empty main against lua5.4 on an empty file.
// Then the speed of the compiled image's writer and reader. Prints figures; not a test.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "LuaYardstick.h"
#include "uParserPascal.h"
#include "uScriptCorpus_testutil.h"
#include "uScriptProcessor.h"

namespace {

constexpr int kRounds = 3;
constexpr double kBudget = 10;  // seconds of CPU per figure before fewer rounds

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The key of a Lua figure: no blanks.
std::string LuaKey(const TBenchProgram& p, const TLuaProgram& l) {
  std::string k = p.Name + (l.Name.empty() ? "" : "/" + l.Name);
  for (char& c : k)
    if (c == ' ') c = '_';
  return k;
}

std::string LuaScript(const std::string& only) {
  std::string s = R"LUA(
local function best(key, code, expected, rounds, budget)
  local f = assert(load(code))
  local b, spent = math.huge, 0
  for _ = 1, rounds do
    local t0 = os.clock()
    local r = f()
    local t = os.clock() - t0
    assert(r == expected, key .. " gave " .. tostring(r))
    b = math.min(b, t)
    spent = spent + t
    if spent >= budget then break end
  end
  print(key, b)
end
)LUA";
  for (const TBenchProgram& p : BenchPrograms())
    for (const TLuaProgram& l : p.Lua)
      if (p.Name.find(only) != std::string::npos)
        s += "best('" + LuaKey(p, l) + "', [==[" + l.Code + "]==], " + std::to_string(p.Result) + ", " +
             std::to_string(kRounds) + ", " + std::to_string(kBudget) + ")\n";
  return s;
}

// The program compiled and run by the machine here; the least thread CPU time.
double RunInMachine(const TBenchProgram& p) {
  double best = 1e9, spent = 0;
  for (int round = 0; round < kRounds && spent < kBudget; ++round) {
    TVMSandbox vm;
    TPascalParser parser;
    parser.Machine = &vm;
    TMemoryStream in{std::string(p.Script)};
    parser.ParseTimed(in);
    TFunction* main = nullptr;
    if (parser.ErrorCode != 0 || vm.Functions.FindFunction("main", main) != S_OK) {
      std::printf("%s: compile failed: %d at %s\n", p.Name.c_str(), parser.ErrorCode, parser.ErrorToken.c_str());
      std::exit(1);
    }
    const double t0 = ThreadCpuSeconds();
    const HRESULT hr = vm.RunFunction(main, true);
    const double t = ThreadCpuSeconds() - t0;
    best = std::min(best, t);
    spent += t;
    TVariable* s = vm.Globals.FindVariable("s");
    const double got = p.TextResult ? (s ? static_cast<double>(s->Value.AsString().size()) : -1) : main->Result.AsDouble();
    if (hr != S_OK || got != p.Result) {
      std::printf("%s: run failed (%s) or gave %.0f\n", p.Name.c_str(), VMErrorText(vm.LastError.Code).c_str(), got);
      std::exit(1);
    }
  }
  return best;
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

// Images of many small functions, each with a global: reading them takes time in
// proportion to their size.
void ManyFunctionsRead() {
  for (int n : {10000, 40000}) {
    TVMSandbox vm;
    for (int i = 0; i < n; ++i) {
      vm.Globals.AddVariable("g" + std::to_string(i), 13);
      TFunction* fn = nullptr;
      vm.Functions.AddFunction("f" + std::to_string(i), 1, fn);
      fn->Params.AddVariable("a", 13);
      TInstruction* in = nullptr;
      fn->AddInstruction(opPUSHPV, 1, in);
      fn->AddInstruction(opPOPGV, 1, in);
      in->Operand = i;
    }
    TMemoryStream s;
    if (vm.WriteImage(s, false) != 0) std::exit(1);
    const std::string image = s.Bytes();
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      TVMSandbox back;
      TMemoryStream in{std::string_view(image)};
      const double t0 = ThreadCpuSeconds();
      if (back.ReadImage(in) != 0) std::exit(1);
      best = std::min(best, ThreadCpuSeconds() - t0);
    }
    std::printf("image  %d functions and globals (%zu bytes): read %.2f ms\n", n, image.size(), best * 1000);
  }
}

// The goal of each program against Lua (text: against table.concat).
double GoalOf(const TBenchProgram& p, const TLuaProgram& l) {
  if (p.TextResult) return l.Name == "concat" ? 2 : 0;
  return 2;
}

}  // namespace

// Argument: only the figures whose names contain it ("fib", "start-up", "image", ...).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  const std::string dir = "/tmp/tf_vm_bench_" + std::to_string(getpid());
  const std::string tfscript = std::string(TF_BIN_DIR) + "/tfscript";
  std::system(("mkdir -p '" + dir + "'").c_str());
  const bool haveTfScript = access(tfscript.c_str(), X_OK) == 0;

  const auto lua = RunLuaYardstick(LuaScript(only));
  auto luaFigure = [&](const std::string& key) {
    const auto it = lua.find(key);
    return it == lua.end() ? -1.0 : it->second;
  };

  PrintRatioHeader("CPU time, least of up to 3 runs; ratio = ours / lua5.4");
  // Start-up: a script whose main does nothing.
  if (!wanted("start-up")) {
  } else if (haveTfScript) {
    WriteTextFile(dir + "/empty.txt", "function main: integer; begin end;\n");
    WriteTextFile(dir + "/empty.lua", "");
    const double ours = BestProcessCpuSeconds({tfscript, dir + "/empty.txt"}, 10, kBudget);
    const double theirs = BestProcessCpuSeconds({"lua5.4", dir + "/empty.lua"}, 10, kBudget);
    PrintRatioRow("start-up (process)", ours, theirs, 3);
  } else {
    std::printf("start-up: tfscript is not built\n");
  }

  for (const TBenchProgram& p : BenchPrograms()) {
    if (!wanted(p.Name)) continue;
    const double ours = RunInMachine(p);
    for (const TLuaProgram& l : p.Lua)
      PrintRatioRow(p.Name + (l.Name.empty() ? "" : " / lua " + l.Name) + " (machine)", ours,
                    luaFigure(LuaKey(p, l)), GoalOf(p, l));
    if (!haveTfScript) continue;
    const std::string script = dir + "/program.txt";
    WriteTextFile(script, p.Script);
    const double oursProcess = BestProcessCpuSeconds({tfscript, script}, kRounds, kBudget);
    for (const TLuaProgram& l : p.Lua) {
      const std::string luaFile = dir + "/program.lua";
      WriteTextFile(luaFile, l.Code);
      PrintRatioRow(p.Name + (l.Name.empty() ? "" : " / lua " + l.Name) + " (process)", oursProcess,
                    BestProcessCpuSeconds({"lua5.4", luaFile}, kRounds, kBudget), GoalOf(p, l));
    }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  if (wanted("image")) {
    ImageSpeed();
    ManyFunctionsRead();
  }
  return 0;
}
