// Converting driver descriptions to RTF: a 5 MB description with many fonts and colours
// (every FONT element new), and one of the same size that reuses a handful of them.
#include <chrono>
#include <cstdio>
#include <string>

#include "uHtml2RTF.h"

namespace {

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

void Measure(const char* what, const std::string& html) {
  std::string rtf;
  const auto t0 = std::chrono::steady_clock::now();
  HtmlToRtf(html, nullptr, rtf);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-34s %8.2f MB in %8.3f s  (%6.2f MB/s), RTF %.2f MB\n", what, html.size() / 1e6, s,
              html.size() / 1e6 / s, rtf.size() / 1e6);
}

}  // namespace

int main() {
  constexpr size_t kSize = 5'000'000;
  Measure("few fonts and colours (16)", Description(kSize, 16));
  Measure("every FONT a new font and colour", Description(kSize, 1 << 30));
  return 0;
}
