// A list of text lines whose text is its lines each ended by CR LF; setting the text
// splits it at CR LF, CR or LF. The build hands its lists out to be edited in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TStringList {
 public:
  TStringList() = default;
  explicit TStringList(std::string_view text) { SetText(text); }

  std::string Text() const;
  void SetText(std::string_view text);

  int Count() const { return static_cast<int>(m_lines.size()); }
  const std::string& operator[](int i) const { return m_lines[static_cast<size_t>(i)]; }
  std::string& operator[](int i) { return m_lines[static_cast<size_t>(i)]; }
  void Add(std::string line) { m_lines.push_back(std::move(line)); }
  void Clear() { m_lines.clear(); }
  const std::vector<std::string>& Lines() const { return m_lines; }

 private:
  std::vector<std::string> m_lines;
};

// Splits at CR LF, CR or LF; a line end at the very end adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);
