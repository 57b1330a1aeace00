// The build's output path and make all itself: a child writing 20 MB of compiler-like
// lines through the piped runner and the output parser (throughput, the reader's CPU
// time, the delay from a write to its OnOutput), and make all of a 20-file project
// against the same make run from a shell.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport_testutil.h"
#include "uConsolePipeProcess.h"
#include "uCppBuild.h"
#include "uCppBuild_testutil.h"
#include "uKLTString.h"
#include "uStringList.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of steady-clock wall time since t.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system CPU time of the whole process, all threads included, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The shell prints one "Compiling" line and then repeats one warning line. head -c cuts the stream
// at exactly 20,000,000 bytes, so the last line may be partial.
void Throughput() {
  const long total = 20L * 1000 * 1000;
  TPipedExecute runner;
  runner.PollStep = 2;
  runner.LowestPriority = true;
  TBuildOutputParser parser;
  long bytes = 0;
  size_t lines = 0;
  parser.OnText = [&](const std::string& t, int32_t) { lines += t.empty() ? 0 : 1; };
  // Bytes are counted before the parser sees them, so the total is the raw output delivered rather
  // than the parsed text.
  runner.OnOutput = [&](const std::string& t, int32_t) {
    bytes += static_cast<long>(t.size());
    parser.Feed(t);
  };
  int idles = 0;
  runner.OnIdle = [&](TPipedExecute&) { ++idles; };
  const std::string script =
      "(echo 'Compiling C: main.c'; yes 'main.c:12: warning: unused variable x [-Wunused-variable]') | head -c " +
      std::to_string(total);
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  runner.Run({"/bin/sh", "-c", script}, true, 600000);
  // Called once Run has returned and before the counts are read, so the parser's last input is
  // included in them.
  parser.Finish();
  const double wall = Since(t0);
  const double cpu = CpuSeconds() - cpu0;
  std::printf("20 MB of compiler lines through runner and parser\n");
  std::printf("  delivered %ld bytes, %zu lines, %d warnings counted, exit %u\n", bytes, lines, parser.WarningCount,
              runner.ExitCode);
  std::printf("  %.1f MB/s (%.2f s wall), reader thread CPU %.2f s, whole process CPU %.2f s, %d idle steps\n",
              bytes / 1e6 / wall, wall, runner.ReaderCpuSeconds(), cpu, idles);
}

// The child writes its CLOCK_MONOTONIC time in nanoseconds every 10 ms, 200 times. Each delay is
// the reader's steady_clock at OnOutput minus that stamp.
void Delay() {
  // The child stamps each line with CLOCK_MONOTONIC, the clock of steady_clock here.
  const char* py =
      "import time,sys\n"
      "for i in range(200):\n"
      "    sys.stdout.write('%d\\n' % time.monotonic_ns()); sys.stdout.flush(); time.sleep(0.01)\n";
  TPipedExecute runner;
  runner.PollStep = 2;
  runner.LowestPriority = true;
  std::vector<double> delays;
  std::string pending;
  // One chunk may hold several lines or only part of one. pending joins the pieces, and now is
  // read once per chunk, so every line in that chunk gets the same arrival time.
  runner.OnOutput = [&](const std::string& t, int32_t) {
    const long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    pending += t;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const long long stamp = std::atoll(pending.substr(0, nl).c_str());
      pending.erase(0, nl + 1);
      // atoll returns 0 for a line it cannot read, and such lines are skipped. The difference in
      // ns is divided by 1e6 to give ms.
      if (stamp > 0) delays.push_back((now - stamp) / 1e6);
    }
  };
  runner.Run({"python3", "-c", py}, true, 600000);
  if (delays.empty()) {
    std::printf("write-to-OnOutput delay: no samples\n");
    return;
  }
  std::sort(delays.begin(), delays.end());
  double sum = 0;
  for (double d : delays) sum += d;
  std::printf("write-to-OnOutput delay over %zu lines (2 ms poll step)\n", delays.size());
  // Percentiles are indices into the sorted delays: with 200 samples, the median is delays[100]
  // and the 95% figure is delays[190].
  std::printf("  mean %.2f ms, median %.2f ms, 95%% %.2f ms, max %.2f ms\n", sum / delays.size(),
              delays[delays.size() / 2], delays[delays.size() * 95 / 100], delays.back());
}

// Builds a temporary 20-file project. f1.c to f19.c each define one function, and f0.c calls all
// of them on PINB, so every file is compiled and linked.
void MakeAll20() {
  TTempDir dir;
  ComPtr<TTestProject> project(new TTestProject);
  IBuild* b = project->Build.Get();
  // The default makefile builds for the robot's ATmega8.
  const std::string makefile = DefaultMakefile();
  if (makefile.find("\nMCU = atmega8\n") == std::string::npos)
    std::printf("  the default makefile is no longer for the atmega8: the figures below are not comparable\n");
  b->SetAvrPath(WideString("/usr").Raw());
  b->GetMakefile()->SetText(makefile);
  b->GetMakeAllScript()->SetText(DefaultMakeAllScript());
  b->GetMakeCleanScript()->SetText(DefaultMakeCleanScript());
  b->SetExecTimeout(600);
  project->Open(dir.Path(), "bench.qprj");
  std::string mainc = "#include <avr/io.h>\n";
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i) + ".c";
    if (i > 0) {
      dir.Write(name, "int f" + std::to_string(i) + "(int x) { return x * " + std::to_string(i) + " + 1; }\n");
      mainc += "int f" + std::to_string(i) + "(int);\n";
    }
    project->AddSource(name);
  }
  mainc += "int main(void) { int s = 0;\n";
  for (int i = 1; i < 20; ++i) mainc += "  s += f" + std::to_string(i) + "(PINB);\n";
  mainc += "  PORTB = s; for (;;) {} }\n";
  dir.Write("f0.c", mainc);

  const int rounds = 3;
  double ours = 0, shell = 0;
  // Each round cleans before each build, so both ways compile all 20 files. The printed figures
  // are means over the rounds.
  for (int r = 0; r < rounds; ++r) {
    b->MakeClean();
    Clock::time_point t = Clock::now();
    const HRESULT rc = b->MakeAll();
    ours += Since(t);
    if (rc != 0) std::printf("  make all failed: %d\n", rc);
    b->MakeClean();
    // The same script and environment, run by a shell without us reading.
    t = Clock::now();
    // Same script and directory, with output discarded, so the ratio shows the cost of the build
    // reading and parsing make's output.
    const int src = std::system(("cd '" + dir.Path() + "' && /bin/sh ./make_all.cmd >/dev/null 2>&1").c_str());
    shell += Since(t);
    if (src != 0) std::printf("  shell make failed: %d\n", src);
  }
  std::printf("make all of 20 files (avr-gcc, atmega8), mean of %d\n", rounds);
  // A ratio above 1 means make all through the build took longer than from the shell.
  std::printf("  through the build %.3f s, from a shell %.3f s, ratio %.3f\n", ours / rounds, shell / rounds,
              ours / shell);
}

}  // namespace

int main() {
  Throughput();
  Delay();
  MakeAll20();
  return 0;
}
