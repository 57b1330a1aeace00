// The C/C++ view's own costs: make's output through the build's parser into the real
// status log, up to the moment its last line is on screen, against a bare plain text
// view given the same text at once; and the search of an include in angle brackets
// under /usr, against GNU find looking for the same path there.
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <chrono>
#include <cstdio>
#include <string>

#include "TF_StatusLog.h"
#include "TestSupport_testutil.h"
#include "uCppBuild.h"
#include "uCppLocate.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

std::string MakeOutput(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    switch (i % 5) {
      case 0: out += "avr-gcc -c -mmcu=atmega8 -g -Os -Wall src/unit" + std::to_string(i) + ".c -o unit.o\n"; break;
      case 1: out += "src/unit" + std::to_string(i) + ".c: In function 'f':\n"; break;
      case 2: out += "src/unit" + std::to_string(i) + ".c:12: warning: unused variable 'x'\n"; break;
      case 3: out += "src/unit" + std::to_string(i) + ".c:40: error: 'y' undeclared (first use in this function)\n"; break;
      default: out += "make: *** [unit.o] Error 1\n"; break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  const int kLines = 20000;
  const std::string output = MakeOutput(kLines);
  TStatusLog log;
  log.resize(900, 300);
  log.show();
  QApplication::processEvents();

  TBuildOutputParser parser;
  parser.OnText = [&](const std::string& text, int32_t colour) { log.AppendRun(text, colour); };
  const auto start = Clock::now();
  // Chunks of the pipe's size, cut anywhere.
  for (size_t pos = 0; pos < output.size(); pos += 4096) parser.Feed(std::string_view(output).substr(pos, 4096));
  parser.Finish();
  const double parsed = Ms(start);
  // Shown: one pass of the event loop paints the log at its end.
  QApplication::processEvents();
  const double shown = Ms(start);
  QScrollBar* bar = log.verticalScrollBar();
  std::printf("%d lines of make output (%zu bytes) through the parser into the status log\n", kLines, output.size());
  std::printf("  parsed and appended  %8.1f ms\n", parsed);
  std::printf("  last line shown      %8.1f ms  (%d log lines, %.0f lines/s, scroll bar %d of %d)\n", shown,
              log.LineCount(), kLines / (shown / 1000.0), bar->value(), bar->maximum());
  {
    QPlainTextEdit plain;
    plain.resize(900, 300);
    plain.show();
    QApplication::processEvents();
    const auto t = Clock::now();
    plain.setPlainText(QString::fromStdString(output));
    plain.verticalScrollBar()->setValue(plain.verticalScrollBar()->maximum());
    QApplication::processEvents();
    const double bare = Ms(t);
    std::printf("  bare QPlainTextEdit  %8.1f ms  (the same text set at once, no parser or colours; log / bare %.2f)\n",
                bare, shown / bare);
  }

  std::printf("include search under /usr\n");
  for (const char* name : {"avr/io.h", "stdio.h", "util/delay.h", "no/such_header.h"}) {
    const auto t = Clock::now();
    const std::string found = FindAngleInclude("/usr", name);
    const double ours = Ms(t);
    const auto f = Clock::now();
    const std::string byFind = ShellOutput("find /usr -path '*/" + std::string(name) + "' -print -quit 2>/dev/null");
    std::printf("  <%s>%*s %9.1f ms  %s\n", name, static_cast<int>(18 - std::string(name).size()), "", ours,
                found.empty() ? "(none)" : found.c_str());
    std::printf("  %*s find %9.1f ms  %s\n", 15, "", Ms(f), byFind.empty() ? "(none)" : byFind.c_str());
  }
  return 0;
}
