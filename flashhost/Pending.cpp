// PENDING: stand-ins until the text, system and settings branches land. Not to be delivered.
#include "Pending.h"
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
namespace fs = std::filesystem;
// Appends '/' unless the text already ends with one; an empty text becomes "/".
std::string IncludeTrailingBackslash(std::string_view s) { std::string r(s); if (r.empty() || r.back() != '/') r += '/'; return r; }
std::string UniqueFileName(std::string_view Dir, std::string_view Prefix, std::string_view Suffix) {
  // Tries Prefix1Suffix, Prefix2Suffix and so on in Dir, and returns the first path that does not
  // exist yet; nothing is created.
  for (int i = 1;; ++i) { std::string p = IncludeTrailingBackslash(Dir) + std::string(Prefix) + std::to_string(i) + std::string(Suffix); if (!fs::exists(p)) return p; }
}
std::vector<std::string> ListFilesSorted(std::string_view Dir, std::string_view Ext) {
  std::vector<std::string> out; std::error_code ec;
  // Keeps names strictly longer than Ext that end with it. A directory that cannot be opened
  // leaves the list empty through ec.
  for (auto& e : fs::directory_iterator(fs::path(Dir), ec)) { std::string n = e.path().filename().string(); if (n.size() > Ext.size() && n.compare(n.size()-Ext.size(), Ext.size(), Ext) == 0) out.push_back(n); }
  std::sort(out.begin(), out.end()); return out;
}
// Leading digits are read ("12x" gives 12); text without them, or out of int range, reads as 0.
int32_t TCsvField::AsInteger() const { try { return std::stoi(Text); } catch (...) { return 0; } }
HRESULT TReginiObj::LoadFromFile(const std::string& f) {
  std::ifstream in(f, std::ios::binary); if (!in) return E_INVALIDARG;
  std::string line, sec; bool first = true; m_rows.clear();
  // The first line must start with the header prefix, or 1 is returned at once, with the rows
  // already cleared.
  while (std::getline(in, line)) { std::erase(line, '\r'); if (first) { if (line.rfind("[ZIA", 0) != 0) return 1; first = false; continue; }
    if (line.empty()) continue;
    // Strips the first and last characters, the brackets, from the section name.
    if (line[0] == '[') { sec = line.substr(1, line.size() - 2); continue; }
    auto eq = line.find('='); std::string k = line.substr(0, eq), v = eq == std::string::npos ? "" : line.substr(eq + 1);
    // Strips the quotes that SaveToFile puts around each value.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    m_rows[{sec, k}] = v; }
  // An empty file also gives 1, since no header line was seen.
  return first ? 1 : 0;
}
HRESULT TReginiObj::SaveToFile(const std::string& f) {
  std::ofstream out(f, std::ios::binary | std::ios::trunc); if (!out) return E_ACCESSDENIED;
  out << "[ZIA2.7.15.24]\r\n"; std::string sec;
  // The map orders rows by section and then key, so each section header is written once, before
  // all of its keys.
  for (auto& [k, v] : m_rows) { if (k.first != sec) { sec = k.first; out << "[" << sec << "]\r\n"; } out << k.second << "=\"" << v << "\"\r\n"; }
  return out ? 0 : E_ACCESSDENIED;
}
void TReginiObj::WriteValue(const std::string& s, const std::string& k, const std::string& v) { m_rows[{s, k}] = v; }
void TReginiObj::WriteValue(const std::string& s, const std::string& k, int32_t v) { m_rows[{s, k}] = std::to_string(v); }
// Returns the one shared m_field, so the next ReadValue overwrites what this call returned.
const TCsvField& TReginiObj::ReadValue(const std::string& s, const std::string& k, const std::string& d) { auto it = m_rows.find({s, k}); m_field.Text = it == m_rows.end() ? d : it->second; return m_field; }
const TCsvField& TReginiObj::ReadValue(const std::string& s, const std::string& k, int32_t d) { return ReadValue(s, k, std::to_string(d)); }
