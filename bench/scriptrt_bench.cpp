// The script runtime module's round trips through ExecScript: a full run of an empty
// main (image read, libraries bound, run), an event call into the loaded script, and a
// loop run in the module (with its instruction lock) against the same loop on a bare
// machine. Prints figures; not a test.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "DynLib.h"
#include "FileUtil.h"
#include "Stream.h"
#include "uParserPascal.h"
#include "uScriptExec.h"
#include "uScriptProcessor.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Parses the source into the given machine, with the parser's text output thrown away, then writes
// that machine's image into a memory stream and copies its bytes out. It returns false on a parse
// error or a nonzero WriteImage result. The machine keeps the compiled functions, which main later
// runs directly for the bare-machine figure.
bool Compile(const std::string& source, TVMSandbox& vm, std::string& image) {
  TPascalParser parser;
  parser.Machine = &vm;
  parser.TextOutput = [](const std::string&, uint32_t) {};
  TMemoryStream src(source);
  parser.ParseTimed(src);
  if (parser.ErrorCode != 0) return false;
  TMemoryStream out;
  if (vm.WriteImage(out, false) != 0) return false;
  image.assign(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
  return true;
}

}  // namespace

int main() {
  TDynLib module;
  if (!module.Open(std::string(TF_BIN_DIR) + "/" + kExecModuleName)) {
    std::fprintf(stderr, "cannot load the module: %s\n", module.Error().c_str());
    return 1;
  }
  auto exec = reinterpret_cast<TExecScriptProc>(module.Symbol(kExecEntryName));
  const std::string loop = "i := 0; while (i < 1000000) do begin i := i + 1; end; result := i;";
  const std::string source = "function main: integer; begin result := 0; end; function ev(a): integer; begin "
                             "result := a; end; function spin: integer; begin " + loop + " end;";
  TVMSandbox compiled;
  std::string image;
  if (!Compile(source, compiled, image)) {
    std::fprintf(stderr, "the bench script does not compile\n");
    return 1;
  }
  // The process id in the name keeps two benches running at once from writing the same image file.
  const std::string path = PrivateTempDir() + "/scriptrt_bench-" + std::to_string(getpid()) + ".vmp";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size()) return 1;
  std::fclose(f);

  int32_t running = 0;
  TExecParam p;
  // Zeroing p before each call means no field, Result included, carries over from the previous
  // run. Because strncpy copies at most size minus one bytes, the last byte stays zero, so a long
  // name is cut short but still terminated.
  auto setup = [&](const std::string& img, const char* fn) {
    std::memset(&p, 0, sizeof p);
    p.pRunning = &running;
    std::strncpy(p.ImagePath, img.c_str(), sizeof p.ImagePath - 1);
    std::strncpy(p.FunctionName, fn, sizeof p.FunctionName - 1);
  };

  const int fullRuns = 500;
  auto t0 = Clock::now();
  // Each pass names the image file, so every run reads the image again before calling main.
  for (int i = 0; i < fullRuns; ++i) {
    setup(path, "main");
    if (exec(&p, kExecParamSize) != 0) return 1;
  }
  const double full = Seconds(t0) / fullRuns;

  const int events = 100000;
  t0 = Clock::now();
  for (int i = 0; i < events; ++i) {
    // This loop passes an empty ImagePath, and its per-call time is printed as the event-call
    // figure.
    setup("", "main");
    if (exec(&p, kExecParamSize) != 0) return 1;
  }
  const double event = Seconds(t0) / events;

  setup("", "spin");
  t0 = Clock::now();
  // The loop counts i up to 1000000, so any other Result means the run did not finish, and the
  // bench exits with 1.
  if (exec(&p, kExecParamSize) != 0 || p.Result != 1000000) return 1;
  const double inModule = Seconds(t0);

  TFunction* spin = nullptr;
  // Runs spin on the machine that Compile filled, outside the module, to give the bare figure.
  compiled.Functions.FindFunction("spin", spin);
  t0 = Clock::now();
  compiled.RunFunction(spin, true);
  const double bare = Seconds(t0);
  ::unlink(path.c_str());

  std::printf("full run of an empty main through ExecScript: %8.1f us\n", full * 1e6);
  std::printf("event call of an empty function:              %8.2f us\n", event * 1e6);
  std::printf("1,000,000-pass loop in the module:            %8.1f ms\n", inModule * 1e3);
  std::printf("the same loop on a bare machine:              %8.1f ms\n", bare * 1e3);
  // A value above 1 means the module is slower: for example, 120 ms against 100 ms prints 1.20.
  std::printf("module / bare machine:                        %8.2f\n", inModule / bare);
  return 0;
}
