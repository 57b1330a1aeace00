// The script compiler's speed on generated scripts of growing size against luac5.4 -p
// on the same program in Lua, in CPU time. Prints figures; not a test.
//  - "compiler": parse, code generation and image here, against luac5.4 -p less its
//    start-up (luac5.4 -p on an empty file);
//  - "process": tfscript --compile-only against luac5.4 -p, whole processes.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "LuaYardstick.h"
#include "Stream.h"
#include "uParserPascal.h"
#include "uScriptCorpus_testutil.h"
#include "uScriptProcessor.h"

namespace {

// Counts only the calling thread's CPU time, so the figure leaves out other threads and sleeping.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Both times start at 1e9 so that the first round's values replace them through std::min.
struct TCompileTimes {
  double parse = 1e9, image = 1e9;
  size_t imageSize = 0;
};

// Each round builds a fresh VM, parser and stream, so no round reuses work from an earlier one.
// The parse and image minima are taken separately and may come from different rounds; imageSize is
// the size from the last round.
TCompileTimes CompileHere(const std::string& src, int rounds) {
  TCompileTimes best;
  for (int round = 0; round < rounds; ++round) {
    TVMSandbox vm;
    TPascalParser parser;
    parser.Machine = &vm;
    TMemoryStream in(src);
    double t0 = ThreadCpuSeconds();
    parser.ParseTimed(in);
    const double parse = ThreadCpuSeconds() - t0;
    // A script that fails to compile ends the whole bench, because its times would mean nothing.
    if (parser.ErrorCode != 0) {
      std::printf("compile failed: %d at %s line %d\n", parser.ErrorCode, parser.ErrorToken.c_str(), parser.ErrorLine);
      std::exit(1);
    }
    TMemoryStream image;
    t0 = ThreadCpuSeconds();
    if (vm.WriteImage(image, false) != 0) std::exit(1);
    best.image = std::min(best.image, ThreadCpuSeconds() - t0);
    best.parse = std::min(best.parse, parse);
    best.imageSize = image.Data().size();
  }
  return best;
}

}  // namespace

int main() {
  const std::string dir = "/tmp/tf_compile_bench_" + std::to_string(getpid());
  const std::string tfscript = std::string(TF_BIN_DIR) + "/tfscript";
  std::system(("mkdir -p '" + dir + "'").c_str());
  // tfscript is optional; the "process" rows are added only when it exists and is executable.
  const bool haveTfScript = access(tfscript.c_str(), X_OK) == 0;
  WriteTextFile(dir + "/empty.lua", "");
  // luac5.4's start-up cost: the least CPU time over up to 10 runs on an empty file, subtracted
  // below to leave its compile time.
  const double luacStart = BestProcessCpuSeconds({"luac5.4", "-p", dir + "/empty.lua"}, 10);

  std::printf("CPU time, least of up to 5 runs\n");
  struct TRow {
    std::string what;
    double ours, luac;
  };
  std::vector<TRow> rows;
  for (int lines : {1000, 20000, 100000}) {
    const std::string src = GenerateScript(lines);
    // The largest script gets 2 rounds instead of 5 to keep the run time down.
    const TCompileTimes t = CompileHere(src, lines >= 100000 ? 2 : 5);
    const double ours = t.parse + t.image;
    std::printf("%7d lines: parse and code generation %8.2f ms, image %7.2f ms (%zu bytes); %9.0f lines/s\n", lines,
                t.parse * 1000, t.image * 1000, t.imageSize, lines / ours);
    const std::string luaFile = dir + "/script.lua", ourFile = dir + "/script.txt";
    WriteTextFile(luaFile, GenerateLuaScript(lines));
    WriteTextFile(ourFile, src);
    const double luac = BestProcessCpuSeconds({"luac5.4", "-p", luaFile}, 5);
    if (luac < 0) {
      std::printf("         luac5.4 not available\n");
      continue;
    }
    // Start-up is subtracted, with a floor of 1e-6 so the ratio and lines/s never divide by zero
    // or by a negative number. For example, 12 ms minus 3 ms of start-up gives 9 ms.
    const double luacCompile = std::max(luac - luacStart, 1e-6);
    std::printf("         luac5.4 -p %.2f ms, of it start-up %.2f ms; %9.0f lines/s\n", luac * 1000, luacStart * 1000,
                lines / luacCompile);
    rows.push_back({std::to_string(lines) + " lines (compiler)", ours, luacCompile});
    if (haveTfScript)
      rows.push_back({std::to_string(lines) + " lines (process)",
                      BestProcessCpuSeconds({tfscript, "--compile-only", ourFile}, lines >= 100000 ? 2 : 5), luac});
  }
  PrintRatioHeader("\nratio = ours / luac5.4 -p", "luac5.4");
  // With a goal of 5, a row is "reached" when ours / luac5.4 is at most 5.
  for (const TRow& r : rows) PrintRatioRow(r.what, r.ours, r.luac, 5);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
