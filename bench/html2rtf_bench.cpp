// Converting driver descriptions to RTF: a 5 MB description with many fonts and colours
// (every FONT element new), and one of the same size that reuses a handful of them.
// Yardsticks in the same run: a plain copy of the text, and python3's html.parser
// reading it (parse only, no output), timed inside python3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestSupport_testutil.h"
#include "uHtml2RTF.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string Description(size_t bytes, int distinct) {
  std::string html = "<B>";
  char buf[160];
  for (int i = 0; html.size() < bytes; ++i) {
    const int k = i % distinct;
    std::snprintf(buf, sizeof buf, "<FONT name=F%d color=#%06X size=%dpt>word %d</FONT><BR>", k,
                  (k * 2654435761u) & 0xFFFFFFu, 8 + k % 12, i);
    html += buf;
  }
  return html + "</B>";
}

constexpr const char* kPythonParse =
    "import sys, time\n"
    "from html.parser import HTMLParser\n"
    "text = open(sys.argv[1], encoding='latin-1').read()\n"
    "t = time.perf_counter()\n"
    "p = HTMLParser()\n"
    "p.feed(text)\n"
    "p.close()\n"
    "print(time.perf_counter() - t)\n";

// Seconds python3's html.parser takes over the text; 0 without python3.
double PythonParseSeconds(const TTempDir& dir, const std::string& html) {
  const std::string script = dir.Write("parse.py", kPythonParse);
  const std::string file = dir.Write("description.html", html);
  const std::string out = ShellOutput("python3 '" + script + "' '" + file + "' 2>/dev/null");
  return out.empty() ? 0 : std::atof(out.c_str());
}

void Measure(const TTempDir& dir, const char* what, const std::string& html) {
  const double mb = html.size() / 1e6;
  std::string rtf;
  auto t0 = Clock::now();
  HtmlToRtf(html, nullptr, rtf);
  const double ours = Seconds(t0);
  t0 = Clock::now();
  std::string copy = html;
  const double copied = Seconds(t0);
  std::printf("%s: %.2f MB\n", what, mb);
  std::printf("  %-20s %8.3f s  (%8.2f MB/s), RTF %.2f MB\n", "HtmlToRtf", ours, mb / ours, rtf.size() / 1e6);
  std::printf("  %-20s %8.3f s  (%8.0f MB/s, %zu bytes)\n", "plain copy", copied, mb / copied, copy.size());
  if (const double py = PythonParseSeconds(dir, html); py > 0)
    std::printf("  %-20s %8.3f s  (%8.2f MB/s); HtmlToRtf takes %.2f x its time\n", "python3 html.parser", py,
                mb / py, ours / py);
  else
    std::printf("  python3 html.parser: not run (no python3)\n");
}

}  // namespace

int main() {
  constexpr size_t kSize = 5'000'000;
  TTempDir dir;
  Measure(dir, "few fonts and colours (16)", Description(kSize, 16));
  Measure(dir, "every FONT a new font and colour", Description(kSize, 1 << 30));
  return 0;
}
