/*
 * Splits text into lines at any line end and joins them back with CR LF, so SetText followed by
 * Text turns every line end into CR LF and ends the last line.
 */
#include "uStringList.h"

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of("\r\n", i);
    if (j == std::string_view::npos) {
      lines.emplace_back(text.substr(i));
      break;
    }
    lines.emplace_back(text.substr(i, j - i));
    // CR LF is skipped as one line end. So "a\r\nb" gives "a" and "b", while "a\r\rb" gives "a",
    // "" and "b".
    i = j + ((text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string TStringList::Text() const {
  std::string s;
  for (const std::string& l : m_lines) {
    s += l;
    s += "\r\n";
  }
  return s;
}

void TStringList::SetText(std::string_view text) { m_lines = SplitLines(text); }
